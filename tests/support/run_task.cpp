/*
 * Spawns a void task on the given runtime and blocks until it ends.
 */
#include "tests/support/run_task.h"

namespace vorblen::test::run_detail {

void run_on(net::Runtime& runtime, asio::awaitable<void> task, std::chrono::seconds limit) {
    finish_task(runtime.spawn(std::move(task)), limit);
}

}  // namespace vorblen::test::run_detail
