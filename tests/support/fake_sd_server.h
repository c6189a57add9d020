// A folder holding "sd-server" that runs the fake image server (tests/fakes/fake_sd_server) with
// the given behaviour, and reads back its journal of starts and requests. The folder goes with
// the object; processes the fake left behind are the test's to end.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen::test {

class FakeSdServer {
public:
    explicit FakeSdServer(const nlohmann::json& config = nlohmann::json::object());

    QString executable() const;
    QString folder() const { return m_dir.path(); }
    void setConfig(const nlohmann::json& config) const;

    std::vector<nlohmann::json> journal() const;
    // The journal's entries whose "event" is that name, in order.
    std::vector<nlohmann::json> events(const std::string& name) const;
    // The requests to one path, in order.
    std::vector<nlohmann::json> requests(const std::string& path) const;

private:
    QTemporaryDir m_dir;
};

}  // namespace vorblen::test
