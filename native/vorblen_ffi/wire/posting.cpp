#include "vorblen_ffi/wire/posting.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

namespace vorblen::ffi {
namespace {

struct PostSlot {
    std::shared_mutex mutex;  // shared while posting, exclusive while the function changes
    VorblenPostFunction post = nullptr;
};

PostSlot& slot() {
    static auto* slot = new PostSlot();  // outlives every thread that might still post at exit
    return *slot;
}

}  // namespace

void store_post_function(VorblenPostFunction post) noexcept {
    std::unique_lock lock(slot().mutex);
    slot().post = post;
}

void stop_posting() noexcept {
    store_post_function(nullptr);
}

bool post_message(int64_t port, Message message) noexcept {
    if (message.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    std::shared_lock lock(slot().mutex);
    if (slot().post == nullptr) return false;
    VorblenPostedMessage posted{message.data(), static_cast<int32_t>(message.size())};
    if (!slot().post(port, &posted)) return false;  // still ours: freed with the message
    message.release();
    return true;
}

}  // namespace vorblen::ffi
