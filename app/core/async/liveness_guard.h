// Tells a coroutine of a plain (non-QObject) class whether its object still exists after an
// await. The object holds a LivenessGuard; the coroutine copies a token before its first
// co_await and checks it after each one, before touching a member:
//
//     QCoro::Task<> Loader::refresh() {
//         const LivenessToken alive = m_guard.token();
//         auto data = co_await fetch();
//         if (!alive) co_return;  // the loader was destroyed while we waited
//         m_data = std::move(data);
//     }
//
// A QObject uses QPointer instead. A copied or moved object gets a guard of its own: tokens
// follow the object they were taken from. Declare the guard as the last member, so it dies first.
// The token is only a check: it does not keep the object alive, and it is not a lock (main thread).
#pragma once

#include <memory>

namespace vorblen {

class LivenessToken {
public:
    LivenessToken() = default;  // never alive
    bool alive() const { return !m_life.expired(); }
    explicit operator bool() const { return alive(); }

private:
    friend class LivenessGuard;
    explicit LivenessToken(std::weak_ptr<const char> life) : m_life(std::move(life)) {}
    std::weak_ptr<const char> m_life;
};

class LivenessGuard {
public:
    LivenessGuard() : m_life(std::make_shared<const char>('\0')) {}
    LivenessGuard(const LivenessGuard&) : LivenessGuard() {}
    LivenessGuard& operator=(const LivenessGuard&) { return *this; }
    ~LivenessGuard() = default;

    LivenessToken token() const { return LivenessToken(m_life); }

private:
    std::shared_ptr<const char> m_life;
};

}  // namespace vorblen
