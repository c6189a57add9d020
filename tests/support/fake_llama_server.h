// A folder holding "llama-server" that runs the fake engine (tests/fakes/fake_llama_server) with
// the given faults, and reads back its journal of starts, grandchildren and requests. The folder
// goes with the object; processes the fake left behind are the test's to end.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen::test {

enum class FakeWrapper {
    Plain,
    EscapeGroup,            // the child leaves its process group before it runs: a group kill misses it
    EscapeGroupKeepMember,  // the same, leaving a sleeping member behind so the group kill succeeds
};

class FakeLlamaServer {
public:
    explicit FakeLlamaServer(const nlohmann::json& faults = nlohmann::json::object(),
                             FakeWrapper wrapper = FakeWrapper::Plain);
    // The fake installed into a folder of the caller's (made when missing; it stays): an engine
    // build where the engine store or the custom choice looks for one.
    FakeLlamaServer(const QString& folder, const nlohmann::json& faults);

    QString executable() const;
    QString folder() const { return m_folder; }
    void setFaults(const nlohmann::json& faults) const;

    std::vector<nlohmann::json> journal() const;
    // The journal's entries whose "event" is that name, in order.
    std::vector<nlohmann::json> events(const std::string& name) const;

private:
    void install(const nlohmann::json& faults, FakeWrapper wrapper);

    QTemporaryDir m_dir;
    QString m_folder;
};

// Whether the process is gone (or only a zombie nobody reaped yet).
bool processGone(qint64 pid);

}  // namespace vorblen::test
