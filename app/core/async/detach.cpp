/*
 * Passes each reported error to a process-wide sink guarded by a mutex, or to the warning log
 * while that sink is empty.
 */
#include "app/core/async/detach.h"

#include <QDebug>
#include <mutex>

#include "app/core/errors.h"

namespace vorblen {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

UnhandledErrorSink& currentSink() {
    static UnhandledErrorSink sink;
    return sink;
}

// Context "start" with text "RangeError: index 4" is logged as: Unhandled error in start:
// RangeError: index 4.
void logUnhandledError(const UnhandledError& error) {
    qWarning().noquote() << "Unhandled error in" << error.context + QStringLiteral(":") << error.text;
}

}  // namespace

void reportUnhandledError(const QString& context, std::exception_ptr error) {
    UnhandledErrorSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    // Called outside the lock: a sink may report or swap sinks itself.
    const UnhandledError entry{context, errorText(error)};
    if (sink) {
        sink(entry);
    } else {
        logUnhandledError(entry);
    }
}

UnhandledErrorSink installUnhandledErrorSink(UnhandledErrorSink sink) {
    std::lock_guard lock(sinkMutex());
    // The old sink moves out to the caller, so its captures are not destroyed under the lock.
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace vorblen
