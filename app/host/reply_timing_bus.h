// Where the local API's reply timings go: one listener (the performance monitor) or none. The
// API server knows nothing of the monitor, and the monitor may come and go; a timing that
// arrives while no one listens is dropped. Main thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "app/core/app_scope.h"
#include "app/core/reply_timing.h"

namespace vorblen {

class ReplyTimingBus {
public:
    using Listener = std::function<void(const QString& model, const ReplyTiming& timing)>;

    // Replaces the listener; the answer identifies this registration for clearListener.
    quint64 setListener(Listener listener) {
        m_listener = std::move(listener);
        return ++m_registration;
    }
    // Clears the listener only while it is still the one that registration set.
    void clearListener(quint64 registration) {
        if (registration == m_registration) m_listener = {};
    }
    bool hasListener() const { return static_cast<bool>(m_listener); }

    void add(const QString& model, const ReplyTiming& timing) const {
        if (m_listener) m_listener(model, timing);
    }

private:
    Listener m_listener;
    quint64 m_registration = 0;
};

inline const Provider<ReplyTimingBus> replyTimingBusProvider{
    "replyTimingBus", [](AppScope&) { return std::make_shared<ReplyTimingBus>(); }};

}  // namespace vorblen
