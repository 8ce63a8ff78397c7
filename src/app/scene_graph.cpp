/*
 * Sets Qt Quick's graphics API for the whole process; an empty QT_QUICK_BACKEND counts as unset.
 */
#include "app/scene_graph.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

namespace quillmarch {

void chooseSceneGraph() {
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace quillmarch
