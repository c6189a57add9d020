// A Fido2Device that the test steers: each operation answers at once, or waits until the test
// releases it or the channel cancels it. It records what it was asked. The security channel's
// worker calls it on its own thread, the test on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "runner/fido2_device.h"

namespace vorblen::test {

class FakeFido2Device final : public runner::Fido2Device {
public:
    // hold: operations wait for release() or cancel(); ignoreCancel: only release() ends them.
    explicit FakeFido2Device(bool hold = false, bool ignoreCancel = false)
        : m_hold(hold), m_ignoreCancel(ignoreCancel) {}

    std::optional<runner::Fido2Failure> waitForKey() override { return std::nullopt; }

    runner::Fido2Result<runner::Fido2Credential> makeCredential(
        const runner::Fido2CredentialRequest& request) override {
        if (auto failure = await()) return *failure;
        return runner::Fido2Credential{"credential for " + request.userName, true};
    }

    // The salt's bytes backwards: each salt its own answer.
    runner::Fido2Result<runner::SecretBytes> hmacSecret(const runner::Fido2SecretRequest& request) override {
        if (auto failure = await()) return *failure;
        return runner::SecretBytes(std::string(request.salt.rbegin(), request.salt.rend()));
    }

    void cancel() override {
        std::lock_guard lock(m_mutex);
        m_cancels++;
        m_changed.notify_all();
    }

    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    // Whether an operation has begun, and whether it has returned.
    bool entered() const { return m_entered; }
    bool returned() const { return m_returned; }
    int cancels() const {
        std::lock_guard lock(m_mutex);
        return m_cancels;
    }

private:
    std::optional<runner::Fido2Failure> await() {
        m_entered = true;
        std::unique_lock lock(m_mutex);
        if (m_hold) {
            // A hang guard only: the test releases or cancels long before.
            m_changed.wait_for(lock, std::chrono::minutes(2),
                               [this] { return m_released || (m_cancels > 0 && !m_ignoreCancel); });
        }
        m_returned = true;
        if (!m_released && m_cancels > 0) return runner::Fido2Failure{runner::kCanceled, "canceled"};
        return std::nullopt;
    }

    const bool m_hold;
    const bool m_ignoreCancel;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_cancels = 0;
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_returned{false};
};

}  // namespace vorblen::test
