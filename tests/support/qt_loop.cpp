/*
 * Ends the process when a task overruns its deadline, and turns the event loop for a fixed time.
 */
#include "tests/support/qt_loop.h"

#include <cstdio>
#include <cstdlib>

namespace vorblen::test {

void taskMissedDeadline(std::chrono::milliseconds deadline) {
    std::fprintf(stderr, "FATAL: a task did not finish within %lld ms\n", static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    // Runs no destructors or exit handlers that might touch the suspended task.
    std::_Exit(3);
}

void spinFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace vorblen::test
