#pragma once

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <optional>

namespace quillmarch {

// JSON with keys kept in insertion order: the telemetry line, the settings file, the session file and
// request bodies all have a fixed key order.
using Json = nlohmann::ordered_json;

std::string toStdString(const QString &text);
QString toQString(const std::string &text);

// Parses UTF-8 JSON text; throws FormatError when it is not JSON.
Json parseJson(const QByteArray &utf8);

// One line, no white space between tokens, non-ASCII characters written as they are.
QByteArray dumpCompact(const Json &value);
// Two spaces per level, one member per line, ": " between key and value, no final line feed.
QByteArray dumpIndented(const Json &value);

// Readers of an object's members. A missing key or a value of another kind throws TypeError naming the
// key; the optional forms treat an absent key and null alike.
QString requireString(const Json &object, const char *key);
std::optional<QString> optionalString(const Json &object, const char *key);
qint64 requireInteger(const Json &object, const char *key);

// Conversions between JSON and the channel codec's values (null, bool, qint64, double, QString,
// QVariantList, QVariantMap).
QVariant jsonToVariant(const Json &value);
Json variantToJson(const QVariant &value);

} // namespace quillmarch
