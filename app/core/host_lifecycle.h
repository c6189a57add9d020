// What closing the window and installing an update need of host control: the close behaviour
// kept in the host settings, a way to store a new one, and stopping the serving run and the image
// server. The program puts the host controller in (installAppServices); the default, for a scope
// without host control, keeps the close behaviour in memory for the session and stops nothing.
// Main thread.
#pragma once

#include <QCoroTask>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

// The order is that of the settings' choices; the settings store the names.
enum class CloseBehavior { ask, background, exit };

class HostLifecycle {
public:
    virtual ~HostLifecycle() = default;

    // From the host state's settings; absent settings count as ask.
    virtual CloseBehavior closeBehavior() const = 0;
    // Replaces only the close behaviour in the host settings and saves them.
    virtual QCoro::Task<> setCloseBehavior(CloseBehavior behavior) = 0;
    // Ends the current serving run (the inference server, the keep-awake guard). Callers wait
    // for it at most 5 seconds and ignore its failure.
    virtual QCoro::Task<> stopServing() = 0;
    // Stops the image server.
    virtual QCoro::Task<> stopImages() = 0;
};

// Serves nothing, so it stops nothing; the behaviour lives only as long as the process.
class IdleHostLifecycle : public HostLifecycle {
public:
    CloseBehavior closeBehavior() const override { return m_behavior; }
    QCoro::Task<> setCloseBehavior(CloseBehavior behavior) override;
    QCoro::Task<> stopServing() override;
    QCoro::Task<> stopImages() override;

private:
    CloseBehavior m_behavior = CloseBehavior::ask;
};

inline const Provider<HostLifecycle> hostLifecycleProvider{
    "hostLifecycle", [](AppScope&) { return std::make_shared<IdleHostLifecycle>(); }};

}  // namespace vorblen
