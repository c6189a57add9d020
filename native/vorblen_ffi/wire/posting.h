// Delivery of result messages and stream items to the application's ports through the post
// function it stored. A message that cannot be delivered (no post function, posting stopped by
// the shutdown callback, or the port closed) is freed here; a delivered one belongs to the
// application, which frees it through free_posted_u8.
//
// stop_posting() returns only when no post is in progress, so after it no library thread calls
// into an application that has gone. Storing a post function again turns posting back on.
// Any thread; a post never waits for the receiver.
#pragma once

#include <cstdint>

#include "vorblen_ffi.h"
#include "vorblen_ffi/wire/message.h"

namespace vorblen::ffi {

void store_post_function(VorblenPostFunction post) noexcept;
void stop_posting() noexcept;

// True when the application took the message.
bool post_message(int64_t port, Message message) noexcept;

}  // namespace vorblen::ffi
