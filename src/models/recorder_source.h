#pragma once

#include <QHash>
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// A desktop application whose audio can be captured. Identity is the host's id alone.
struct RecorderSource {
    Q_GADGET
    QML_VALUE_TYPE(recorderSource)
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString displayName MEMBER displayName CONSTANT)

public:
    QString id;
    QString displayName;

    friend bool operator==(const RecorderSource &a, const RecorderSource &b) { return a.id == b.id; }
};

inline size_t qHash(const RecorderSource &source, size_t seed = 0) {
    return qHash(source.id, seed);
}

} // namespace quillmarch

template <>
struct std::hash<quillmarch::RecorderSource> {
    size_t operator()(const quillmarch::RecorderSource &source) const noexcept { return qHash(source.id); }
};
