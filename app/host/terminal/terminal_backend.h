// The running shell behind a terminal session, as the side pane sees it: output chunks in order,
// one exit code, and input, size and kill. Main thread only; reports arrive on later turns of the
// main loop, never inside the call that caused them.
#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

namespace vorblen {

class TerminalBackend {
public:
    using OutputListener = std::function<void(const QByteArray& chunk)>;
    using ExitListener = std::function<void(int exitCode)>;

    virtual ~TerminalBackend() = default;

    // One listener pair; a later call replaces it and empty functions cancel it. The exit code
    // comes after the last output chunk.
    virtual void listen(OutputListener onOutput, ExitListener onExit) = 0;
    // Bytes for the shell's input; nothing after the exit.
    virtual void write(const QByteArray& bytes) = 0;
    virtual void resize(int columns, int rows) = 0;
    // Ends the shell; nothing after the exit.
    virtual void kill() = 0;
};

// Starts a shell of that size; throws when it cannot.
using TerminalBackendFactory = std::function<std::unique_ptr<TerminalBackend>(int columns, int rows)>;

}  // namespace vorblen
