// The registry of method channels between the application and the program that hosts it. A
// channel is a name ("vorblen/window"); each side may install one handler under it, and a call
// from one side goes to the other side's handler. A call carries a method name and one argument
// (a bool, a text, a map of lower camel case keys, or nothing) and is answered with a value, a
// coded error ("canceled", "unavailable", "failed", ...) or "not implemented" (no handler for the
// channel, or the handler does not know the method). Callers decide what each answer means;
// "not implemented" is how a missing feature shows, never a failure of its own.
//
// An exception thrown by a handler is not an answer: it propagates to the caller. Main thread.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

struct MethodReply {
    enum class Kind { value, error, notImplemented };
    Kind kind = Kind::notImplemented;
    QVariant value;
    QString code;     // of an error
    QString message;  // of an error

    static MethodReply success(QVariant value = {}) { return {Kind::value, std::move(value), {}, {}}; }
    static MethodReply failure(QString code, QString message = {}) {
        return {Kind::error, {}, std::move(code), std::move(message)};
    }
    static MethodReply notImplemented() { return {}; }
    bool isValue() const { return kind == Kind::value; }
};

// Answers one call: the method name and its argument.
using MethodHandler = std::function<QCoro::Task<MethodReply>(QString method, QVariant argument)>;

// The program owns the window and the platform; the app draws the interface.
enum class ChannelSide { program, app };

class MethodChannels {
public:
    MethodChannels() = default;
    MethodChannels(const MethodChannels&) = delete;
    MethodChannels& operator=(const MethodChannels&) = delete;

    // The process's registry, where the program and the app meet.
    static MethodChannels& instance();

    // Installs the handler of the side for the channel, replacing an earlier one; an empty
    // handler removes it.
    void setHandler(ChannelSide side, const QString& channel, MethodHandler handler);
    bool hasHandler(ChannelSide side, const QString& channel) const;

    // Calls the handler that the side installed for the channel. The handler is kept for the
    // call even if it is removed meanwhile.
    QCoro::Task<MethodReply> call(ChannelSide side, QString channel, QString method, QVariant argument = {});

private:
    QHash<QString, MethodHandler> m_handlers[2];
};

// One side's end of a channel: calls go to the other side, the handler answers the other side.
class MethodChannel {
public:
    MethodChannel(MethodChannels& registry, QString name, ChannelSide side)
        : m_registry(&registry), m_name(std::move(name)), m_side(side) {}

    const QString& name() const { return m_name; }
    MethodChannels& registry() const { return *m_registry; }

    QCoro::Task<MethodReply> invokeMethod(QString method, QVariant argument = {}) const;
    // Answers the other side's calls; empty removes this side's handler.
    void setMethodCallHandler(MethodHandler handler) const;

private:
    MethodChannels* m_registry;
    QString m_name;
    ChannelSide m_side;
};

// The registry the app's services talk through: the process's, unless a test gives its own.
inline const Provider<MethodChannels> methodChannelsProvider{
    "methodChannels", [](AppScope&) {
        // Not owned: the process's registry outlives every scope.
        return std::shared_ptr<MethodChannels>(&MethodChannels::instance(), [](MethodChannels*) {});
    }};

}  // namespace vorblen
