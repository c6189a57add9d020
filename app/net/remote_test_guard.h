// Keeps the application's tests off the public DHT and the machine's own router: under the test
// harness's marker the default DHT and port-mapping functions fail at once, before the native
// library is reached. Tests that bring a DHT or router lab of their own clear the marker.
// Read on every call; any thread.
#pragma once

namespace vorblen {

inline constexpr char kTestHarnessMarker[] = "VORBLEN_TEST_HARNESS";
inline constexpr char kDhtBlockedText[] = "dht:internal (blocked in tests)";
inline constexpr char kPortmapBlockedText[] = "portmap:unsupported (blocked in tests)";

bool remoteNetBlockedInTests();

}  // namespace vorblen
