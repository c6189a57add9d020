// The main of every application test: one QApplication on the offscreen platform (widget tests
// need the full application object), the harness marker set before anything reads it.
#include <QApplication>
#include <QEvent>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/before_application.h"

namespace {

constexpr int kSkippedExitCode = VORBLEN_SKIPPED_EXIT_CODE;

// The test's environment from "<executable>.env" (KEY=VALUE lines), where the build put it;
// what the environment already holds wins.
void loadEnvironmentFile() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    std::ifstream file(std::string(self, static_cast<size_t>(length)) + ".env");
    for (std::string line; std::getline(file, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 0);
    }
}

// Delivers the events a test posted and left queued, deleteLater's deletions among them:
// left there they would run in the next test, or never, and show as leaks.
void deliverPostedEvents() {
    // A few rounds: what a deletion or a delivered event posts in turn goes too.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        // Deletions posted outside every event loop go only when asked for by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class PostedEventsAtTestEnd : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { deliverPostedEvents(); }
};

}  // namespace

int main(int argc, char** argv) {
    loadEnvironmentFile();
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    setenv("VORBLEN_TEST_HARNESS", "1", 1);
    // ctest passes only the first of the test's environment entries; these are the others.
    setenv("VORBLEN_PEERS_DIR", VORBLEN_PEERS_SOURCE_DIR, 0);
    setenv("VORBLEN_NODE", VORBLEN_NODE_PROGRAM, 0);
    vorblen::test::runBeforeApplicationSteps();
    QApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PostedEventsAtTestEnd);
    const int result = RUN_ALL_TESTS();
    // ctest tells a skipped run by this exit code, not by the "[  SKIPPED ]" lines: a suite whose
    // SetUpTestSuite failed prints those for each of its tests, and must count as failed.
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) return kSkippedExitCode;
    return result;
}
