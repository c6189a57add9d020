// Where our awaitables resume their awaiters: on a later turn of the main event loop, never inside
// the call that completed them, so a producer or completer never runs its consumer's code (which
// may destroy the producer) in the middle of its own.
#pragma once

#include <functional>

namespace vorblen::detail {

// Runs the function on the main thread's event loop after the current event. Without an
// application object there is no loop, and the function is dropped unrun.
void postToMainLoop(std::function<void()> function);

}  // namespace vorblen::detail
