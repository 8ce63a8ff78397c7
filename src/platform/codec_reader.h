#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace quillmarch {

// Readers of the values that arrive over the host channels (null, bool, integer, real, text, list, map with
// text keys). Absent entries and null are the same thing to every optional reader. A required entry that is
// absent, or any entry of the wrong kind, throws TypeError naming the key.

bool isCodecNull(const QVariant &value);

// A reply viewed as a map: null gives an empty map, anything but a map throws TypeError naming `what`.
QVariantMap codecMap(const QVariant &value, const QString &what);
// A reply viewed as a list: null gives an empty list, anything but a list throws TypeError naming `what`.
QVariantList codecList(const QVariant &value, const QString &what);

QString requireTextEntry(const QVariantMap &map, const QString &key);
std::optional<QString> optionalTextEntry(const QVariantMap &map, const QString &key);

// Integers may arrive as reals; those are truncated toward zero.
qint64 requireIntegerEntry(const QVariantMap &map, const QString &key);
std::optional<qint64> optionalIntegerEntry(const QVariantMap &map, const QString &key);

std::optional<double> optionalRealEntry(const QVariantMap &map, const QString &key);
std::optional<bool> optionalBoolEntry(const QVariantMap &map, const QString &key);

// The text form of a codec value as the host's own tooling prints it: null, true, 42, 1.5, 2.0, text
// unquoted, [a, b], {key: value, other: 1}. A map's entries come in key order, the order QVariantMap keeps.
QString codecValueText(const QVariant &value);

} // namespace quillmarch
