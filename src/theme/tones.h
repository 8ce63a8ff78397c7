#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// The three colours a tone paints with: fill, outline and the text, icon or dot on it.
struct ToneColors {
    Q_GADGET
    QML_VALUE_TYPE(toneColors)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor border MEMBER border CONSTANT)
    Q_PROPERTY(QColor foreground MEMBER foreground CONSTANT)

public:
    QColor background;
    QColor border;
    QColor foreground;

    friend bool operator==(const ToneColors &, const ToneColors &) = default;
};

// The message and status tones of the dashboard (toasts, pills, dots, banners). QML names them
// Tones.Neutral ... Tones.Error and asks Tones.colors(tone) for their colours.
class Tones : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Tone { Neutral, Info, Success, Warning, Error };
    Q_ENUM(Tone)

    using QObject::QObject;

    Q_INVOKABLE static quillmarch::ToneColors colors(quillmarch::Tones::Tone tone);
};

} // namespace quillmarch
