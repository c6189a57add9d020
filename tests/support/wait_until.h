// Waiting for what another thread or process makes true, where no event says so: the predicate
// is polled until it holds or the deadline passes. For real boundaries only; time the test owns
// moves by an injected clock instead. The deadline guards against a wedged test and is never a
// measure.
#pragma once

#include <chrono>
#include <functional>

namespace vorblen::test {

// Whether the predicate held before the deadline; it is asked once more at the deadline.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace vorblen::test
