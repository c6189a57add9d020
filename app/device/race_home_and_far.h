// One connection attempt over two routes to a host: the home route starts at once, the remote
// ("far") route after a head start or as soon as the home route fails in a way the remote route
// could cure. The first value delivered wins; every value that arrives after the race is decided
// goes to `discard`, even after the returned task has finished, because the race's state lives
// as long as either route is still running. When both routes come to nothing the race fails with
// the home route's own exception; a remote failure or empty answer is never visible.
//
// One-shot: no retries and no state between races. Main thread only; the routes are concurrent
// tasks on the main loop, and every decision runs to completion before the next event.
#pragma once

#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/async/timer_seam.h"

namespace vorblen {

template <typename T>
struct RaceRoutes {
    std::function<QCoro::Task<T>()> home;
    // Nothing when no remote route is available.
    std::function<QCoro::Task<std::optional<T>>()> far;
    std::chrono::milliseconds headStart{2500};
    // True for a home failure that the remote route could avoid.
    std::function<bool(const std::exception_ptr&)> shouldTryFar;
    // Takes every value that comes after the race was decided.
    std::function<void(T)> discard;
    // Makes the head start's timer; none means a QTimer.
    TimerFactory timers = {};
};

namespace detail {

template <typename T>
class HomeFarRace : public std::enable_shared_from_this<HomeFarRace<T>> {
public:
    explicit HomeFarRace(RaceRoutes<T> routes) : m_routes(std::move(routes)) {}

    QCoro::Task<T> start() {
        auto result = m_result.future();
        const TimerFactory timers = m_routes.timers ? m_routes.timers : TimerFactory(&makeQtTimer);
        // The timer belongs to this object, so the plain pointer cannot outlive it.
        m_timer = timers([this] { startFar(); });
        m_timer->start(m_routes.headStart, false);
        // Not awaited: each route's task keeps the race alive until it has delivered.
        runHome(this->shared_from_this());
        return result;
    }

private:
    static QCoro::Task<> runHome(std::shared_ptr<HomeFarRace> self) {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            auto pending = self->m_routes.home();
            value.emplace(co_await std::move(pending));
        } catch (...) {
            failure = std::current_exception();
        }
        if (value) {
            self->deliver(std::move(*value));
        } else {
            self->homeFailed(failure);
        }
    }

    static QCoro::Task<> runFar(std::shared_ptr<HomeFarRace> self) {
        std::optional<T> value;
        try {
            auto pending = self->m_routes.far();
            value = co_await std::move(pending);
        } catch (...) {
            // Remote failures are never reported: the home failure, if any, speaks for the race.
        }
        if (value) self->deliver(std::move(*value));
        self->m_farFinished = true;
        self->giveUpIfNothingLeft();
    }

    void homeFailed(std::exception_ptr failure) {
        m_timer->stop();
        bool tryFar = false;
        try {
            tryFar = m_routes.shouldTryFar && m_routes.shouldTryFar(failure);
        } catch (...) {
            tryFar = false;
        }
        if (!tryFar) {
            fail(failure);
            return;
        }
        m_homeFailure = failure;
        if (m_farStarted) {
            giveUpIfNothingLeft();
        } else {
            startFar();
        }
    }

    void startFar() {
        if (m_farStarted || m_result.isCompleted()) return;
        m_farStarted = true;
        runFar(this->shared_from_this());
    }

    void deliver(T value) {
        if (m_result.isCompleted()) {
            discard(std::move(value));
            return;
        }
        m_timer->stop();
        m_result.complete(std::move(value));
    }

    void fail(std::exception_ptr failure) {
        if (m_result.isCompleted()) return;
        m_timer->stop();
        m_result.completeError(std::move(failure));
    }

    void giveUpIfNothingLeft() {
        if (!m_result.isCompleted() && m_homeFailure && m_farFinished) fail(m_homeFailure);
    }

    void discard(T value) {
        if (!m_routes.discard) return;
        try {
            m_routes.discard(std::move(value));
        } catch (...) {
            reportUnhandledError(QStringLiteral("discarding a late route"), std::current_exception());
        }
    }

    RaceRoutes<T> m_routes;
    Completer<T> m_result;
    std::exception_ptr m_homeFailure;
    bool m_farStarted = false;
    bool m_farFinished = false;
    std::unique_ptr<SeamTimer> m_timer;
};

}  // namespace detail

template <typename T>
QCoro::Task<T> raceHomeAndFar(RaceRoutes<T> routes) {
    auto race = std::make_shared<detail::HomeFarRace<T>>(std::move(routes));
    auto result = race->start();
    co_return co_await std::move(result);
}

}  // namespace vorblen
