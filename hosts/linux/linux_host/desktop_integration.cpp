/*
 * Joins the application root to the single-instance socket and to the notifier. A command from the
 * socket starts a coroutine that looks up the controller at that moment and answers with a refusal
 * or with the result from CommandLineControl. News flows the other way: once the root announces
 * its controller, the notifier subscribes to that controller's signals.
 */
#include "linux_host/desktop_integration.h"

#include "app/command_line_control.h"
#include "app/quillmarch_recorder_app.h"
#include "controllers/recorder_controller.h"
#include "linux_host/single_instance.h"

#include <QPointer>

namespace quillmarch::linux_host {

namespace {

// The parameters are taken by value so that they live in the coroutine's frame; a reference to the
// handler's argument could dangle once the coroutine suspends.
QCoro::Task<SingleInstance::CommandAnswer> carryOut(QPointer<QuillmarchRecorderApp> root, QString command) {
    RecorderController *controller = root ? root->controller() : nullptr;
    if (!controller) {
        // A failed start is told apart from one still in progress, because only the latter is
        // worth retrying.
        if (root && root->home() == QuillmarchRecorderApp::Home::StartupFailure) {
            co_return SingleInstance::CommandAnswer{
                .carriedOut = false,
                .text = QStringLiteral("Quillmarch Recorder failed to start: ") + root->bootstrapError()};
        }
        co_return SingleInstance::CommandAnswer{
            .carriedOut = false,
            .text = QStringLiteral("Quillmarch Recorder is still starting; try again in a moment.")};
    }
    CommandLineControl control(*controller);
    const CommandLineControl::Answer answer = co_await control.run(std::move(command));
    co_return SingleInstance::CommandAnswer{.carriedOut = answer.carriedOut, .text = answer.text};
}

} // namespace

DesktopIntegration::DesktopIntegration(QuillmarchRecorderApp &root, SingleInstance *instance,
                                       std::function<bool()> windowIsActive, QObject *parent)
    : QObject(parent)
    , m_instance(instance)
    , m_notifier(std::move(windowIsActive)) {
    if (m_instance) {
        QPointer<QuillmarchRecorderApp> guardedRoot(&root);
        m_instance->setCommandHandler(
            [guardedRoot](QString command) { return carryOut(guardedRoot, std::move(command)); });
    }
    connect(&root, &QuillmarchRecorderApp::controllerBuilt, this, [this](RecorderController *controller) {
        m_notifier.followUploads(*controller);
        m_notifier.followWarnings(*controller);
    });
}

// The instance outlives this object, so its handler is taken away here and later commands no
// longer reach carryOut.
DesktopIntegration::~DesktopIntegration() {
    if (m_instance)
        m_instance->setCommandHandler({});
}

} // namespace quillmarch::linux_host
