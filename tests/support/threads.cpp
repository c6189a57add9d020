/*
 * Reads thread names the Linux way: a comm file per thread under /proc/self/task, and pthread for
 * the caller's own.
 */
#include "tests/support/threads.h"

#include <filesystem>
#include <fstream>

#include <pthread.h>

namespace vorblen::test {

int threads_named(std::string_view name) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

std::string current_thread_name() {
    // Linux limits a thread name to 15 characters and a terminating null, so 16 bytes hold it
    // whole.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace vorblen::test
