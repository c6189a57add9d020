// The names of this process's threads, for tests of which runtime runs what.
#pragma once

#include <string>
#include <string_view>

namespace vorblen::test {

// How many threads of this process carry the name now.
int threads_named(std::string_view name);
// The calling thread's name.
std::string current_thread_name();

}  // namespace vorblen::test
