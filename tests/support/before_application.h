// Work an application test executable must do while the process still has one thread: before the
// test main makes the Qt application object, which starts threads, and before any library loads
// (entering a mount namespace, for one). Registered from a static initialiser of the test's own
// file; the test main runs the steps in registration order, except when it only lists the tests.
#pragma once

namespace vorblen::test {

using BeforeApplicationStep = void (*)();

// Answers true, so that a registration can initialise a constant.
bool runBeforeApplication(BeforeApplicationStep step);

// The test main's: runs every registered step once.
void runBeforeApplicationSteps();

}  // namespace vorblen::test
