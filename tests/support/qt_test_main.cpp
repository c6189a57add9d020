// The main of every application test: one QApplication on the offscreen platform (widget tests
// need the full application object), the harness marker set before anything reads it.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    setenv("VORBLEN_TEST_HARNESS", "1", 1);
    // ctest passes only the first of the test's environment entries; these are the others.
    setenv("VORBLEN_PEERS_DIR", VORBLEN_PEERS_SOURCE_DIR, 0);
    setenv("VORBLEN_NODE", VORBLEN_NODE_PROGRAM, 0);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
