// Stands in for the application in the ownership tests: starts the engine named on its command
// line the way the application does, prints the engine's pid and waits until it is killed.
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>

#include "app/engine/model_process_ownership.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    const QString executable = QString::fromLocal8Bit(argv[1]);
    auto process = vorblen::launchOwnedProcess(executable, {}, QFileInfo(executable).absolutePath());
    vorblen::LinuxModelProcessGroup group;
    group.attach(process->processId());
    std::printf("%lld\n", static_cast<long long>(process->processId()));
    std::fflush(stdout);
    return app.exec();
}
