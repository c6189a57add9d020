/*
 * Keeps the close behaviour in memory; co_return makes each function a coroutine that completes
 * without waiting.
 */
#include "app/core/host_lifecycle.h"

namespace vorblen {

QCoro::Task<> IdleHostLifecycle::setCloseBehavior(CloseBehavior behavior) {
    m_behavior = behavior;
    co_return;
}

QCoro::Task<> IdleHostLifecycle::stopServing() {
    co_return;
}

QCoro::Task<> IdleHostLifecycle::stopImages() {
    co_return;
}

}  // namespace vorblen
