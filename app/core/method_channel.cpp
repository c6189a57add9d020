/*
 * Routes calls by side and channel name through two handler tables. A MethodChannel keeps only its
 * own side: it installs handlers there and sends calls to the opposite table, where the registry
 * looks up the handler and awaits its reply.
 */
#include "app/core/method_channel.h"

namespace vorblen {

namespace {

// Picks the table in m_handlers, which has exactly two entries.
int indexOf(ChannelSide side) {
    return side == ChannelSide::program ? 0 : 1;
}

ChannelSide otherSide(ChannelSide side) {
    return side == ChannelSide::program ? ChannelSide::app : ChannelSide::program;
}

}  // namespace

MethodChannels& MethodChannels::instance() {
    // Never deleted, so it stays valid while other static objects are destroyed.
    static auto* registry = new MethodChannels();  // handlers may be removed during exit
    return *registry;
}

void MethodChannels::setHandler(ChannelSide side, const QString& channel, MethodHandler handler) {
    auto& handlers = m_handlers[indexOf(side)];
    if (handler) {
        handlers.insert(channel, std::move(handler));
    } else {
        handlers.remove(channel);
    }
}

bool MethodChannels::hasHandler(ChannelSide side, const QString& channel) const {
    return m_handlers[indexOf(side)].contains(channel);
}

QCoro::Task<MethodReply> MethodChannels::call(ChannelSide side, QString channel, QString method, QVariant argument) {
    const auto& handlers = m_handlers[indexOf(side)];
    auto found = handlers.constFind(channel);
    if (found == handlers.constEnd()) co_return MethodReply::notImplemented();
    // A copy: the handler may remove itself, or its owner go, while the call runs.
    const MethodHandler handler = found.value();
    // Awaited here, not passed on as a task: the handler copy lives in this coroutine's frame and
    // must last until the reply.
    co_return co_await handler(std::move(method), std::move(argument));
}

QCoro::Task<MethodReply> MethodChannel::invokeMethod(QString method, QVariant argument) const {
    return m_registry->call(otherSide(m_side), m_name, std::move(method), std::move(argument));
}

void MethodChannel::setMethodCallHandler(MethodHandler handler) const {
    m_registry->setHandler(m_side, m_name, std::move(handler));
}

}  // namespace vorblen
