// The hold that keeps the application working while requests to the host are in flight: the
// controller counts its requests, the first one starts the hold and the last one to end stops
// it. On the desktop starting and stopping do nothing else; the count is what there is to see.
// Main thread.
#pragma once

#include <functional>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

class KeepAliveHold {
public:
    // Answers whether this request started the hold.
    bool start() { return ++m_inFlight == 1; }
    // Answers whether this request stopped it; more stops than starts change nothing.
    bool stop() {
        if (m_inFlight == 0) return false;
        return --m_inFlight == 0;
    }
    int inFlight() const { return m_inFlight; }
    bool held() const { return m_inFlight > 0; }

    // Set by the device proxy when it runs in the background, to learn that the system stopped
    // background work. The background mode is off in this build; nothing invokes it.
    std::function<void()> onStopped;

private:
    int m_inFlight = 0;
};

inline const Provider<KeepAliveHold> keepAliveHoldProvider{"keepAliveHold",
                                                           [](AppScope&) { return std::make_shared<KeepAliveHold>(); }};

}  // namespace vorblen
