#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

namespace quillmarch {

// Follows whether a window can be seen: shown, not minimised, and exposed (a window manager unmaps a
// minimised window; on X11 that is all it says of some ways of hiding one).
class WindowVisibility : public QObject {
    Q_OBJECT

public:
    explicit WindowVisibility(QWindow *window, QObject *parent = nullptr);

    bool isShown() const { return m_shown; }

Q_SIGNALS:
    void shownChanged(bool shown);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    QPointer<QWindow> m_window;
    bool m_shown = false;
};

} // namespace quillmarch
