// For application tests that bring the DHT lab (tests/support/dht_lab.h): enters it before the Qt
// application object exists, and lets a test use the app's default DHT and port-mapping functions,
// which the test runner's marker otherwise blocks, for as long as it holds an unguarded scope.
// Header-only; include it from one source file of the test executable.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include "tests/support/before_application.h"
#include "tests/support/dht_lab.h"

namespace vorblen::test {

inline void enterDhtLabBeforeApplication() {
    lab_problem() = enter_dht_lab();
}

inline const bool kDhtLabRegistered = runBeforeApplication(enterDhtLabBeforeApplication);

// Clears the test runner's marker while it lives: only inside a lab, which reaches nothing beyond.
class UnguardedRemoteNet {
public:
    UnguardedRemoteNet() : m_marker(qgetenv("VORBLEN_TEST_HARNESS")) { qunsetenv("VORBLEN_TEST_HARNESS"); }
    ~UnguardedRemoteNet() { qputenv("VORBLEN_TEST_HARNESS", m_marker); }
    UnguardedRemoteNet(const UnguardedRemoteNet&) = delete;
    UnguardedRemoteNet& operator=(const UnguardedRemoteNet&) = delete;

private:
    QByteArray m_marker;
};

}  // namespace vorblen::test
