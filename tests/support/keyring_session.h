// A private desktop session for tests of the system keyring: its own dbus-daemon (a session bus
// that activates nothing, so no keyring starts behind the test's back), optionally a
// gnome-keyring-daemon serving the Secret Service with a fresh login collection unlocked by an
// empty password, and a temporary HOME. The constructor points this process's environment at
// it (DBUS_SESSION_BUS_ADDRESS, HOME, XDG_*; KDE variables cleared, so QtKeychain picks the
// Secret Service and not KWallet); build it before anything connects to the session bus, that
// is, first in the test. One session per process: GLib keeps its first session-bus connection
// for the life of the process (ctest runs each test case in a process of its own). Child processes
// started afterwards (secret-tool) join the same session. The destructor ends both daemons and
// restores the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace vorblen::test {

class KeyringSession {
public:
    enum class Keyring { SecretService, None };

    // Throws std::runtime_error with the daemon's own words when a daemon does not come up.
    explicit KeyringSession(Keyring keyring = Keyring::SecretService);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& busAddress() const { return m_busAddress; }
    const std::filesystem::path& home() const { return m_home; }

private:
    void setEnvironment(const char* name, const std::optional<std::string>& value);
    void restoreEnvironment();
    void startBus();
    void startKeyring();
    void waitForUnlockedCollection();

    TempDir m_dir;
    std::filesystem::path m_home;
    std::string m_busAddress;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnvironment;
};

// A first base of a fixture whose other bases may reach the session bus: the session comes up
// before them.
struct KeyringSessionFirst {
    KeyringSession keyring;
};

}  // namespace vorblen::test
