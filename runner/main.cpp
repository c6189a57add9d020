// The program: one instance per installation, the main window, the window and security channels,
// and the application code started inside them. Exit codes: 0 after a normal end or after handing over to
// a running instance; 1 when the application cannot start (the reason on standard error).
#include <QApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <cstdio>
#include <memory>

#include <dlfcn.h>

#include "app/core/errors.h"
#include "app/core/method_channel.h"
#include "app/ui/brand_mark.h"
#include "app/vorblen_app.h"
#include "runner/first_paint_marker.h"
#include "runner/libfido2_device.h"
#include "runner/main_window.h"
#include "runner/security_channel.h"
#include "runner/single_instance.h"
#include "runner/tray_backend.h"
#include "runner/window_channel.h"

Q_LOGGING_CATEGORY(lcRunner, "vorblen.runner", QtWarningMsg)

namespace vorblen::runner {
namespace {

class RunnerHost : public AppHost {
public:
    RunnerHost(MainWindow& window, bool launchedAtLogin) : m_window(window), m_launchedAtLogin(launchedAtLogin) {}

    void setRoot(QWidget* root) override {
        m_window.setRoot(root);
        if (m_launchedAtLogin) {
            qCInfo(lcRunner, "window kept hidden: launched at login");
            return;
        }
        m_window.show();
        qCInfo(lcRunner, "window shown");
    }

private:
    MainWindow& m_window;
    bool m_launchedAtLogin;
};

struct StartOutcome {
    bool finished = false;
    bool failed = false;
};

QCoro::Task<> start(QStringList args, AppHost& host, StartOutcome& outcome, bool& looping) {
    try {
        co_await appMain(std::move(args), host);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorblen: %s\n", qPrintable(errorText(error)));
        std::fflush(stderr);
        outcome.failed = true;
    }
    outcome.finished = true;
    if (outcome.failed && looping) QCoreApplication::exit(1);
}

int run(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    const bool launchedAtLogin = isAutostartLaunch(args);
    const uint64_t hash = executablePathHash(canonicalExecutablePath());

    // The lock records the owner's name; a dead owner's lock is recognised by it.
    QCoreApplication::setApplicationName(QStringLiteral("vorblen"));
    std::unique_ptr<SingleInstance> instance;
    if (const auto folder = instanceFolder()) {
        instance = std::make_unique<SingleInstance>(*folder, hash);
        const auto outcome = instance->acquire(!launchedAtLogin);
        if (outcome == SingleInstance::Outcome::running) return 0;
        if (outcome == SingleInstance::Outcome::unguarded) instance.reset();
    }

#if defined(__SANITIZE_ADDRESS__)
    // Mesa unloads its software driver at exit; what the driver still holds would then be reported
    // as a leak of an unknown module and fail the checked build's exit. It stays loaded instead.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
#endif
    // The side pane's page engine shares its GL contexts with the window's; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Hiding to the notification area is not the end; only the main window's close is.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(brandMarkIcon());
    FirstPaintMarker::installIfAsked();

    MainWindow window;
    QObject::connect(
        &window, &MainWindow::closed, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    auto channel =
        std::make_unique<WindowChannel>(MethodChannels::instance(), window, hash, std::make_unique<QtTrayBackend>());
    auto security = std::make_unique<SecurityChannel>(MethodChannels::instance(),
                                                      [] { return std::make_shared<LibFido2Device>(); });
    if (instance && instance->listen()) {
        QObject::connect(instance.get(), &SingleInstance::activationRequested, channel.get(), &WindowChannel::activate);
    }

    RunnerHost host(window, launchedAtLogin);
    StartOutcome outcome;
    bool looping = false;
    start(engineArguments(args, launchedAtLogin), host, outcome, looping);
    if (outcome.failed) return 1;
    looping = true;
    const int code = QApplication::exec();
    looping = false;

    // The interface and its services first, then the channels it talks through, then the window.
    window.deleteRoot();
    security.reset();
    channel.reset();
    return outcome.failed ? 1 : code;
}

}  // namespace
}  // namespace vorblen::runner

int main(int argc, char** argv) {
    return vorblen::runner::run(argc, argv);
}
