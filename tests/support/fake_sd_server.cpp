/*
 * Fills a temporary folder with a launcher script and a fake.json, and reads back journal.ndjson
 * from the same folder. The constructor writes both files, so the launcher can be started as soon
 * as the object exists. The journal is read afresh on each query: requests() filters events(),
 * which filters journal().
 */
#include "tests/support/fake_sd_server.h"

#include <QDir>
#include <QFile>
#include <stdexcept>

#include "tests/support/fake_script.h"

namespace vorblen::test {

FakeSdServer::FakeSdServer(const nlohmann::json& config) {
    if (!m_dir.isValid()) throw std::runtime_error("no temporary folder");
    const QString script =
        QDir(environmentPath("VORBLEN_FAKES_DIR")).filePath(QStringLiteral("fake_sd_server/fake_sd_server.mjs"));
    // exec replaces the shell with Node, so the process a test starts and signals is the fake
    // itself; "$@" hands on its arguments unchanged.
    const QString command =
        QStringLiteral("exec %1 %2 \"$@\"").arg(shellQuoted(environmentPath("VORBLEN_NODE")), shellQuoted(script));
    writeWholeFile(executable(), "#!/bin/sh\n" + command.toUtf8() + "\n");
    QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setConfig(config);
}

QString FakeSdServer::executable() const {
    return m_dir.filePath(QStringLiteral("sd-server"));
}

void FakeSdServer::setConfig(const nlohmann::json& config) const {
    writeWholeFile(m_dir.filePath(QStringLiteral("fake.json")), QByteArray::fromStdString(config.dump()));
}

std::vector<nlohmann::json> FakeSdServer::journal() const {
    std::vector<nlohmann::json> entries;
    QFile file(m_dir.filePath(QStringLiteral("journal.ndjson")));
    // No journal file yet counts as no entries, not as a failure.
    if (!file.open(QIODevice::ReadOnly)) return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        // With exceptions off, a line that does not parse, such as one only half written, comes
        // back discarded and is skipped.
        auto entry = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> FakeSdServer::events(const std::string& name) const {
    std::vector<nlohmann::json> matching;
    for (auto& entry : journal()) {
        if (entry.value("event", "") == name) matching.push_back(std::move(entry));
    }
    return matching;
}

std::vector<nlohmann::json> FakeSdServer::requests(const std::string& path) const {
    std::vector<nlohmann::json> matching;
    for (auto& entry : events("request")) {
        if (entry.value("path", "") == path) matching.push_back(std::move(entry));
    }
    return matching;
}

}  // namespace vorblen::test
