/*
 * Bridges Qt's strings, byte arrays and variants to nlohmann's JSON values. Text crosses as UTF-8
 * in both directions. The member readers share one lookup and one way of reporting a wrong kind,
 * so their errors name the key, and the parser's own exceptions are turned into FormatError. The
 * two variant conversions walk nested lists and maps recursively.
 */
#include "platform/json.h"

#include "platform/errors.h"

namespace quillmarch {

std::string toStdString(const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    // The explicit length keeps embedded NUL characters, which a plain C string would end at.
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

QString toQString(const std::string &text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Json parseJson(const QByteArray &utf8) {
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const nlohmann::json::exception &error) {
        // Catches only the library's exceptions, and empty input is among the failures that land
        // here.
        throw FormatError(QString::fromUtf8(error.what()));
    }
}

QByteArray dumpCompact(const Json &value) {
    // An indent of -1 puts everything on one line. The `replace` handler writes U+FFFD for invalid
    // UTF-8, where the default handler would throw.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QByteArray dumpIndented(const Json &value) {
    return QByteArray::fromStdString(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

namespace {
// Returns null for an absent key, leaving each reader to decide whether that is an error. The
// pointer refers into `object` and is valid only while that lives unchanged.
const Json *member(const Json &object, const char *key) {
    if (!object.is_object())
        throw TypeError(QStringLiteral("expected an object holding \"%1\"").arg(QString::fromUtf8(key)));
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void mistyped(const char *key, const char *expected) {
    throw TypeError(
        QStringLiteral("\"%1\" must be %2").arg(QString::fromUtf8(key), QString::fromUtf8(expected)));
}
} // namespace

QString requireString(const Json &object, const char *key) {
    const Json *value = member(object, key);
    // A missing key and a JSON null are both refused here; optionalString() returns nullopt for
    // them.
    if (!value || !value->is_string())
        mistyped(key, "text");
    return toQString(value->get<std::string>());
}

std::optional<QString> optionalString(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        mistyped(key, "text or null");
    return toQString(value->get<std::string>());
}

qint64 requireInteger(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (!value || !value->is_number())
        mistyped(key, "a number");
    // Numbers written with a fraction or exponent are accepted and cut towards zero: 2.9 gives 2
    // and -2.9 gives -2.
    if (value->is_number_float())
        return static_cast<qint64>(value->get<double>());
    return value->get<qint64>();
}

QVariant jsonToVariant(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        // A variant holding nullptr is valid yet null, so variantToJson() turns it back into a
        // JSON null.
        return QVariant::fromValue(nullptr);
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return static_cast<qint64>(value.get<qint64>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return toQString(value.get<std::string>());
    case Json::value_t::array: {
        QVariantList list;
        for (const auto &element : value)
            list.append(jsonToVariant(element));
        return list;
    }
    case Json::value_t::object: {
        // QVariantMap sorts by key, so the insertion order of the JSON object is lost here:
        // members "b", "a" come back from variantToJson() as "a", "b".
        QVariantMap map;
        for (const auto &[key, element] : value.items())
            map.insert(toQString(key), jsonToVariant(element));
        return map;
    }
    case Json::value_t::binary:
        break;
    }
    // Binary values have no counterpart and become an invalid variant.
    return {};
}

Json variantToJson(const QVariant &value) {
    // Must come before the switch: a variant holding nullptr matches no case there and would fall
    // to the text default.
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Unsigned 64-bit values keep their own branch because those above the signed maximum do
        // not fit in a qint64.
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return toStdString(value.toString());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Json array = Json::array();
        // toList() also turns a QStringList into variants, so both list types share this loop.
        for (const QVariant &element : value.toList())
            array.push_back(variantToJson(element));
        return array;
    }
    case QMetaType::QVariantMap: {
        Json object = Json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            object[toStdString(it.key())] = variantToJson(it.value());
        return object;
    }
    default:
        // Types without a case are written as whatever text QVariant makes of them, which is empty
        // when it has no conversion to a string.
        return toStdString(value.toString());
    }
}

} // namespace quillmarch
