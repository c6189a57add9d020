// The main of every native test: GoogleTest's own, except that a run in which every test was
// skipped exits with the code ctest takes for a skip (see qt_test_main.cpp for why not its
// "[  SKIPPED ]" lines).
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) {
        return VORBLEN_SKIPPED_EXIT_CODE;
    }
    return result;
}
