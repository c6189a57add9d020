// Receive ports for messages that the native library posts from its own threads: the replies of
// asynchronous calls and the items of result streams.
//
// A port is a 64-bit number (never 0) opened with a handler and closed explicitly; a one-shot port
// takes one message and closes itself as it accepts it. post() is the function handed to the
// library: callable from any thread at once, it only queues (a short critical section, never a
// wait for the main thread) and answers whether it took the bytes. It answers false for an unknown
// or closed port, a one-shot port that already took its message, and after shutdown(); the library
// then frees the bytes itself. Bytes it took are ours: they are read in place by the handler and
// then given back through the release function (the library's free_posted_u8), also when the port
// was closed before delivery or the ports shut down first.
//
// Handlers run on the main thread, one message at a time, in posting order, always from the event
// loop and never inside post(): the library posts from inside dispatch_async when a request fails
// to decode, while the caller is still setting up.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "vorblen_ffi.h"

class QObject;

namespace vorblen {

class ReplyPorts {
public:
    // Reads one message in place; the bytes are valid only during the call.
    using Handler = std::function<void(std::string_view message)>;
    using Release = void (*)(VorblenPostedMessage message);

    // Needs the application object: handlers run on its thread.
    explicit ReplyPorts(Release release = nullptr);
    ~ReplyPorts();  // shuts down
    ReplyPorts(const ReplyPorts&) = delete;
    ReplyPorts& operator=(const ReplyPorts&) = delete;

    // The process-wide ports that the native library posts to.
    static ReplyPorts& instance();
    // The post function given to store_post_object: posts to instance().
    static bool postToInstance(int64_t port, VorblenPostedMessage* message) noexcept;

    // Until it is set, post() takes nothing (it could not give the bytes back).
    void setRelease(Release release);

    int64_t open(Handler handler);
    int64_t openOnce(Handler handler);
    // Messages already taken for the port are dropped and released; later posts answer false.
    void close(int64_t port);
    bool isOpen(int64_t port) const;
    size_t openCount() const;

    bool post(int64_t port, VorblenPostedMessage* message) noexcept;

    // Every later post answers false; messages not yet delivered are released.
    void shutdown();

private:
    struct Port {
        std::shared_ptr<Handler> handler;
        bool once = false;
        bool taken = false;  // a one-shot port that accepted its message
    };
    struct Pending {
        int64_t port;
        VorblenPostedMessage message;
        Release release;  // the one in force when the bytes were taken
    };

    int64_t openPort(Handler handler, bool once);
    void scheduleDrain();  // with m_mutex held
    void drain();

    mutable std::mutex m_mutex;
    std::unordered_map<int64_t, Port> m_ports;
    std::deque<Pending> m_pending;
    int64_t m_nextPort = 1;
    bool m_drainScheduled = false;
    bool m_shutDown = false;
    Release m_release = nullptr;
    QObject* m_context = nullptr;  // the application object: drains are queued to its thread
    // A queued drain runs only while this lives: a ports object may go before its events do.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

}  // namespace vorblen
