// Runs a child process to its end while the test's event loop keeps turning, so that a server on
// that loop can answer the child (run_process in child_process.h would block the loop). The child
// is killed at the deadline.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen::test {

struct AsyncProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline AsyncProcessResult runWhileServing(const QString& program, const QStringList& arguments,
                                          const QByteArray& input = {},
                                          std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10'000)) {
        ADD_FAILURE() << "cannot start " << program.toStdString();
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    if (!spinUntil([&] { return process.state() == QProcess::NotRunning; }, deadline)) {
        ADD_FAILURE() << program.toStdString() << " missed its deadline";
        process.kill();
        process.waitForFinished(5'000);
    }
    AsyncProcessResult result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// `node <peers>/<script>` started with the input on its standard input, left running: the test
// turns the loop while it works and reads what it printed once it ended.
inline std::unique_ptr<QProcess> startPeer(const QString& script, const QByteArray& input) {
    const char* node = std::getenv("VORBLEN_NODE");
    const char* peers = std::getenv("VORBLEN_PEERS_DIR");
    auto process = std::make_unique<QProcess>();
    process->start(node && *node ? QString::fromUtf8(node) : QStringLiteral("node"),
                   {QString::fromUtf8(peers ? peers : "tests/peers") + QLatin1Char('/') + script});
    if (!process->waitForStarted(10'000)) ADD_FAILURE() << "cannot start " << script.toStdString();
    process->write(input);
    process->closeWriteChannel();
    return process;
}

// `node <peers>/<script>` with the input on its standard input.
inline AsyncProcessResult runPeerWhileServing(const QString& script, const QByteArray& input,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    const char* node = std::getenv("VORBLEN_NODE");
    const char* peers = std::getenv("VORBLEN_PEERS_DIR");
    return runWhileServing(node && *node ? QString::fromUtf8(node) : QStringLiteral("node"),
                           {QString::fromUtf8(peers ? peers : "tests/peers") + QLatin1Char('/') + script}, input,
                           deadline);
}

}  // namespace vorblen::test
