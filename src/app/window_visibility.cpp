/*
 * Recomputes the state on two triggers, the window's visibilityChanged signal and its expose
 * events, and emits shownChanged when the result differs from the last.
 */
#include "app/window_visibility.h"

#include <QEvent>

namespace quillmarch {

WindowVisibility::WindowVisibility(QWindow *window, QObject *parent)
    : QObject(parent)
    , m_window(window) {
    window->installEventFilter(this);
    connect(window, &QWindow::visibilityChanged, this, &WindowVisibility::update);
    // Picks up a window that is already shown. Nobody can be connected yet, so the first state is
    // read through isShown().
    update();
}

bool WindowVisibility::eventFilter(QObject *watched, QEvent *event) {
    // The window's exposure is already updated when its expose event is delivered.
    if (watched == m_window && event->type() == QEvent::Expose)
        update();
    return QObject::eventFilter(watched, event);
}

void WindowVisibility::update() {
    // A destroyed window leaves m_window null and counts as not shown.
    const bool shown = m_window && m_window->isExposed() && m_window->visibility() != QWindow::Hidden &&
                       m_window->visibility() != QWindow::Minimized;
    if (shown == m_shown)
        return;
    m_shown = shown;
    Q_EMIT shownChanged(shown);
}

} // namespace quillmarch
