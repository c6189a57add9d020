#include "app/bridge/reply_ports.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

#include "app/core/errors.h"

namespace vorblen {
namespace {

// Messages delivered per turn of the event loop, so that a flood of stream items cannot starve
// everything else on the main thread.
constexpr int kDeliveriesPerTurn = 64;

}  // namespace

ReplyPorts::ReplyPorts(Release release) : m_release(release), m_context(QCoreApplication::instance()) {
    Q_ASSERT(m_context);
}

ReplyPorts::~ReplyPorts() {
    shutdown();
}

ReplyPorts& ReplyPorts::instance() {
    // Never destroyed: library threads may post until the process ends. Shut down with the
    // application object, which carries its deliveries.
    static auto* ports = [] {
        auto* made = new ReplyPorts();
        qAddPostRoutine([] { instance().shutdown(); });
        return made;
    }();
    return *ports;
}

bool ReplyPorts::postToInstance(int64_t port, VorblenPostedMessage* message) noexcept {
    return instance().post(port, message);
}

void ReplyPorts::setRelease(Release release) {
    std::lock_guard lock(m_mutex);
    m_release = release;
}

int64_t ReplyPorts::open(Handler handler) {
    return openPort(std::move(handler), false);
}

int64_t ReplyPorts::openOnce(Handler handler) {
    return openPort(std::move(handler), true);
}

int64_t ReplyPorts::openPort(Handler handler, bool once) {
    std::lock_guard lock(m_mutex);
    const int64_t port = m_nextPort++;
    m_ports.emplace(port, Port{std::make_shared<Handler>(std::move(handler)), once, false});
    return port;
}

void ReplyPorts::close(int64_t port) {
    std::lock_guard lock(m_mutex);
    m_ports.erase(port);  // what is queued for it is released when the queue reaches it
}

bool ReplyPorts::isOpen(int64_t port) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_ports.find(port);
    return it != m_ports.end() && !it->second.taken;
}

size_t ReplyPorts::openCount() const {
    std::lock_guard lock(m_mutex);
    size_t open = 0;
    for (const auto& [number, entry] : m_ports) {
        if (!entry.taken) ++open;
    }
    return open;
}

bool ReplyPorts::post(int64_t port, VorblenPostedMessage* message) noexcept {
    if (message == nullptr) return false;
    try {
        std::lock_guard lock(m_mutex);
        if (m_shutDown || m_release == nullptr) return false;
        const auto it = m_ports.find(port);
        if (it == m_ports.end() || it->second.taken) return false;
        // The struct lives only for this call: keep its pointer and length.
        m_pending.push_back(Pending{port, *message, m_release});
        if (it->second.once) it->second.taken = true;
        if (!m_drainScheduled) {
            m_drainScheduled = true;
            scheduleDrain();
        }
        return true;
    } catch (...) {
        return false;  // out of memory: the library keeps and frees the bytes
    }
}

void ReplyPorts::scheduleDrain() {
    // Under the lock and only before shutdown: the application object still exists.
    QMetaObject::invokeMethod(
        m_context,
        [this, alive = std::weak_ptr<int>(m_lifetime)] {
            if (alive.lock()) drain();
        },
        Qt::QueuedConnection);
}

void ReplyPorts::drain() {
    for (int delivered = 0;; ++delivered) {
        Pending next{};
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard lock(m_mutex);
            if (m_pending.empty() || m_shutDown) {
                m_drainScheduled = false;
                return;
            }
            if (delivered == kDeliveriesPerTurn) {
                scheduleDrain();
                return;
            }
            next = m_pending.front();
            m_pending.pop_front();
            if (const auto it = m_ports.find(next.port); it != m_ports.end()) {
                handler = it->second.handler;
                if (it->second.once) m_ports.erase(it);
            }
        }
        if (handler) {
            try {
                (*handler)(std::string_view(reinterpret_cast<const char*>(next.message.ptr),
                                            static_cast<size_t>(next.message.len)));
            } catch (const std::exception& error) {
                qWarning("reply port %lld: handler failed: %s", static_cast<long long>(next.port),
                         qPrintable(errorText(error)));
            } catch (...) {
                qWarning("reply port %lld: handler failed", static_cast<long long>(next.port));
            }
        }
        next.release(next.message);
    }
}

void ReplyPorts::shutdown() {
    std::deque<Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown) return;
        m_shutDown = true;
        pending.swap(m_pending);
        m_ports.clear();
    }
    for (const auto& item : pending) {
        item.release(item.message);
    }
}

}  // namespace vorblen
