// A timer of the house's timer seam that a test fires by hand, and remembers how it was started.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "app/core/async/timer_seam.h"

namespace vorblen::test {

class ManualTimer final : public SeamTimer {
public:
    explicit ManualTimer(std::function<void()> fire) : m_fire(std::move(fire)) {}
    void start(std::chrono::milliseconds delay, bool repeating) override {
        active = true;
        this->delay = delay;
        this->repeating = repeating;
    }
    void stop() override { active = false; }
    // Runs the callback as the timer would: a one-shot timer is inactive afterwards.
    void fire() {
        if (!repeating) active = false;
        m_fire();
    }
    bool active = false;
    bool repeating = false;
    std::chrono::milliseconds delay{0};

private:
    std::function<void()> m_fire;
};

}  // namespace vorblen::test
