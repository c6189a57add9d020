// host_driver in a process of its own serving setup's llama-server and tiny model, its LAN on
// loopback, and this process's device scope over the real chat controller, paired with it over
// QUIC. Screens of the device build on `scope()`. One per process: host_driver and the device's
// real secret store share the test's keyring session. Main thread only.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/keyring_session.h"

namespace vorblen::test {

class PairedHost {
public:
    struct Options {
        // Copies of the tiny model the host imports; the first is served.
        int models = 1;
        // What the host lets paired devices do with its models.
        bool deviceSwitching = false;
        // The fake image server as the host's image engine, serving an image model from the start.
        bool images = false;
    };

    PairedHost();
    explicit PairedHost(Options options);
    ~PairedHost();
    PairedHost(const PairedHost&) = delete;
    PairedHost& operator=(const PairedHost&) = delete;

    // Host started, served and paired, the device connected; false (the test failed) otherwise.
    // Needs the real engine: check it with VORBLEN_NEED_REAL_ENGINE first.
    bool start();

    AppScope& scope() { return *m_scope; }
    DeviceController& chat();
    drivers::Host& host() { return *m_host; }
    // The host's ids of the imported models, in import order.
    const std::vector<std::string>& models() const { return m_models; }
    // The device's folder as device_driver lays it out: its --dir reads what this device stored.
    QString deviceFolder() const;
    // The device scope closed (its files all written), so another process can open them.
    void closeDevice();
    // The host's file name of a model copy (its name in host.info).
    QString modelFile(int index) const;

    // host_driver killed: the device loses its peer.
    void stopHost();
    // host_driver started again on the same folder and port, LAN on, its first model served.
    bool restartHost();
    // The host's image engine with Options::images, else null.
    FakeSdServer* images() { return m_images.get(); }

private:
    bool startDriver(bool import);
    QString imageModelFile();

    Options m_options;
    KeyringSession m_keyring;  // first: host_driver joins it through the environment
    QTemporaryDir m_dir;
    std::unique_ptr<FakeSdServer> m_images;  // outlives the host, which ends its server
    int m_port = 0;
    std::unique_ptr<drivers::Host> m_host;
    std::vector<std::string> m_models;
    std::unique_ptr<AppScope> m_scope;
};

}  // namespace vorblen::test
