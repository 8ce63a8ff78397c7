/*
 * Turns loosely typed QVariant values into checked C++ types, or into text. The map readers first
 * pass through presentEntry, which folds absent and null into one empty result; a required reader
 * then throws, while an optional one hands back nullopt. Values that are present are judged by
 * their stored type, not by whether Qt could convert them, so text such as "5" never passes as a
 * number. codecValueText stands apart: it throws no TypeError for an unexpected kind and walks
 * nested lists and maps by calling itself.
 */
#include "platform/codec_reader.h"

#include "platform/errors.h"

#include <QLocale>
#include <QStringList>

#include <cmath>
#include <limits>

namespace quillmarch {

namespace {

bool isInteger(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isReal(const QVariant &value) {
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

bool isText(const QVariant &value) {
    return value.typeId() == QMetaType::QString;
}

// Being noreturn, this and mistyped let a reader go on to dereference its optional or convert its
// value without an else branch.
[[noreturn]] void missing(const QString &key) {
    throw TypeError(QStringLiteral("\"%1\" is missing").arg(key));
}

[[noreturn]] void mistyped(const QString &key, const QString &expected) {
    throw TypeError(QStringLiteral("\"%1\" must be %2").arg(key, expected));
}

// An entry holding null comes back as nullopt just like an absent key, so a required reader
// reports a null entry as missing, not as mistyped.
std::optional<QVariant> presentEntry(const QVariantMap &map, const QString &key) {
    const auto it = map.constFind(key);
    if (it == map.constEnd() || isCodecNull(it.value()))
        return std::nullopt;
    return it.value();
}

// Integers pass straight through, reals lose their fraction (2.9 gives 2, -2.9 gives -2), and
// anything else, a bool or numeric text included, is refused.
qint64 integerFrom(const QVariant &value, const QString &key) {
    if (isInteger(value))
        return value.toLongLong();
    if (!isReal(value))
        mistyped(key, QStringLiteral("a number"));
    const double real = std::trunc(value.toDouble());
    // 2^63 itself is out of range; every double below it converts exactly.
    constexpr double limit = 9223372036854775808.0;
    // The bounds are uneven on purpose: -2^63 fits a qint64 and is let through, 2^63 does not. The
    // check must come before the cast, because casting a double that is NaN or out of range is
    // undefined behaviour.
    if (!std::isfinite(real) || real >= limit || real < -limit)
        mistyped(key, QStringLiteral("a finite number within the integer range"));
    return static_cast<qint64>(real);
}

QString realText(double value) {
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // The added ".0" keeps a real apart from an integer: 2.0 prints as "2.0", the integer 2 as
    // "2". Whole values from 1e21 up skip this branch and take the shortest form that reads back
    // as the same double.
    if (value == std::trunc(value) && std::abs(value) < 1e21)
        return QString::number(value, 'f', 0) + QStringLiteral(".0");
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

bool isCodecNull(const QVariant &value) {
    return !value.isValid() || value.isNull();
}

QVariantMap codecMap(const QVariant &value, const QString &what) {
    if (isCodecNull(value))
        return {};
    // The exact type is compared because toMap() gives an empty map for a value it cannot convert,
    // which would look just like a null reply. A QVariantHash is refused as well.
    if (value.typeId() != QMetaType::QVariantMap)
        throw TypeError(QStringLiteral("%1 must be a map").arg(what));
    return value.toMap();
}

QVariantList codecList(const QVariant &value, const QString &what) {
    if (isCodecNull(value))
        return {};
    if (value.typeId() != QMetaType::QVariantList)
        throw TypeError(QStringLiteral("%1 must be a list").arg(what));
    return value.toList();
}

QString requireTextEntry(const QVariantMap &map, const QString &key) {
    const auto value = presentEntry(map, key);
    if (!value)
        missing(key);
    if (!isText(*value))
        mistyped(key, QStringLiteral("text"));
    return value->toString();
}

std::optional<QString> optionalTextEntry(const QVariantMap &map, const QString &key) {
    const auto value = presentEntry(map, key);
    if (!value)
        return std::nullopt;
    if (!isText(*value))
        mistyped(key, QStringLiteral("text or null"));
    return value->toString();
}

qint64 requireIntegerEntry(const QVariantMap &map, const QString &key) {
    const auto value = presentEntry(map, key);
    if (!value)
        missing(key);
    return integerFrom(*value, key);
}

std::optional<qint64> optionalIntegerEntry(const QVariantMap &map, const QString &key) {
    const auto value = presentEntry(map, key);
    if (!value)
        return std::nullopt;
    return integerFrom(*value, key);
}

std::optional<double> optionalRealEntry(const QVariantMap &map, const QString &key) {
    const auto value = presentEntry(map, key);
    if (!value)
        return std::nullopt;
    // Integers are accepted and widened to double, so beyond 2^53 the result may be rounded.
    if (!isInteger(*value) && !isReal(*value))
        mistyped(key, QStringLiteral("a number or null"));
    return value->toDouble();
}

std::optional<bool> optionalBoolEntry(const QVariantMap &map, const QString &key) {
    const auto value = presentEntry(map, key);
    if (!value)
        return std::nullopt;
    // No truthiness here: an integer 0 or 1 is refused.
    if (value->typeId() != QMetaType::Bool)
        mistyped(key, QStringLiteral("a boolean or null"));
    return value->toBool();
}

QString codecValueText(const QVariant &value) {
    if (isCodecNull(value))
        return QStringLiteral("null");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (isInteger(value))
        return QString::number(value.toLongLong());
    if (isReal(value))
        return realText(value.toDouble());
    // Elements may be of any kind and nest to any depth: a list of 1, 2.0 and a list holding null
    // gives "[1, 2.0, [null]]".
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        QStringList parts;
        for (const QVariant &element : value.toList())
            parts.append(codecValueText(element));
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash) {
        // A hash has no order of its own; turning it into a QVariantMap first sorts its keys, so
        // equal content gives equal text.
        const QVariantMap map = value.toMap();
        QStringList parts;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            parts.append(it.key() + QStringLiteral(": ") + codecValueText(it.value()));
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // Text ends up here, as does any kind not handled above; one that QVariant cannot convert
    // gives an empty string.
    return value.toString();
}

} // namespace quillmarch
