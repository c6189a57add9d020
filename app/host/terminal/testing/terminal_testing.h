// What the terminal tests share: a plain bash (no start-up files, a fixed prompt, no history
// file) in a real pty, waits on what a screen shows, and a backend double for what a real shell
// cannot be made to do on cue (a late exit report, a refused start).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "app/host/terminal/pty_process.h"
#include "app/host/terminal/terminal_backend.h"
#include "app/host/terminal/terminal_emulator.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

inline constexpr char kPrompt[] = "vb$";

// Bash reads these from our environment; set before the first shell starts.
inline void useTestShellEnvironment() {
    qputenv("PS1", QByteArray(kPrompt) + ' ');
    qputenv("HISTFILE", "/dev/null");
}

inline TerminalBackendFactory bashFactory() {
    useTestShellEnvironment();
    return [](int columns, int rows) -> std::unique_ptr<TerminalBackend> {
        return PtyProcess::start(QStringLiteral("/bin/bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile")},
                                 columns, rows, QStringLiteral("/"));
    };
}

// The screen's rows and the newest scroll-back, oldest first.
inline QStringList shownRows(const TerminalEmulator& screen, int scrollback = 200) {
    QStringList rows;
    for (int row = -std::min(scrollback, screen.scrollbackSize()); row < screen.rows(); ++row) {
        rows.append(screen.rowText(row));
    }
    return rows;
}

inline std::string screenDump(const TerminalEmulator& screen) {
    return shownRows(screen).join(QLatin1Char('\n')).toStdString();
}

// A bound against a wedged shell, never a measure.
inline bool waitForRow(const TerminalEmulator& screen, const QString& text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return spinUntil([&] { return shownRows(screen).contains(text); }, deadline);
}

inline bool waitForMatch(const TerminalEmulator& screen, const QRegularExpression& pattern,
                         QRegularExpressionMatch* found = nullptr,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return spinUntil(
        [&] {
            for (const QString& row : shownRows(screen)) {
                const QRegularExpressionMatch match = pattern.match(row);
                if (match.hasMatch()) {
                    if (found) *found = match;
                    return true;
                }
            }
            return false;
        },
        deadline);
}

// The prompt is the screen's last non-empty row (the shell waits for input).
inline bool waitForPrompt(const TerminalEmulator& screen,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return spinUntil(
        [&] {
            const QStringList rows = screen.screenLines();
            for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
                if (!it->isEmpty()) return *it == QLatin1String(kPrompt);
            }
            return false;
        },
        deadline);
}

// Gone, or a zombie nobody reaps (a container's first process may not).
inline bool processGone(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// A backend whose every call is recorded and whose reports the test sends.
class RecordingBackend : public TerminalBackend {
public:
    struct Log {
        std::vector<QByteArray> writes;
        std::vector<std::pair<int, int>> resizes;
        int kills = 0;
        OutputListener onOutput;
        ExitListener onExit;
    };
    explicit RecordingBackend(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    void listen(OutputListener onOutput, ExitListener onExit) override {
        m_log->onOutput = std::move(onOutput);
        m_log->onExit = std::move(onExit);
    }
    void write(const QByteArray& bytes) override { m_log->writes.push_back(bytes); }
    void resize(int columns, int rows) override { m_log->resizes.emplace_back(columns, rows); }
    void kill() override { ++m_log->kills; }

private:
    std::shared_ptr<Log> m_log;
};

// Each start gets a log of its own, in order.
struct RecordingFactory {
    std::shared_ptr<std::vector<std::shared_ptr<RecordingBackend::Log>>> logs =
        std::make_shared<std::vector<std::shared_ptr<RecordingBackend::Log>>>();
    TerminalBackendFactory factory() const {
        return [logs = logs](int, int) -> std::unique_ptr<TerminalBackend> {
            logs->push_back(std::make_shared<RecordingBackend::Log>());
            return std::make_unique<RecordingBackend>(logs->back());
        };
    }
};

}  // namespace vorblen::test
