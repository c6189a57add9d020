/*
 * Puts a shell script named llama-server into a folder, with the faults in fake.json beside it, so
 * code that launches an engine by path starts the Node fake instead. Both constructors go through
 * install(), and setFaults() can rewrite the faults later. The journal is read from the same
 * folder afresh on each call, so entries can be polled for while the fake runs.
 */
#include "tests/support/fake_llama_server.h"

#include <QDir>
#include <QFile>
#include <stdexcept>

#include "tests/support/fake_script.h"

namespace vorblen::test {

FakeLlamaServer::FakeLlamaServer(const nlohmann::json& faults, FakeWrapper wrapper) {
    if (!m_dir.isValid()) throw std::runtime_error("no temporary folder");
    m_folder = m_dir.path();
    install(faults, wrapper);
}

FakeLlamaServer::FakeLlamaServer(const QString& folder, const nlohmann::json& faults) : m_folder(folder) {
    // The member has already made a temporary folder that this constructor does not use. The
    // caller's folder is never handed to it, so it is not deleted with the object.
    m_dir.remove();
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot make " + folder.toStdString());
    install(faults, FakeWrapper::Plain);
}

void FakeLlamaServer::install(const nlohmann::json& faults, FakeWrapper wrapper) {
    const QString fakes = environmentPath("VORBLEN_FAKES_DIR");
    const QString node = environmentPath("VORBLEN_NODE");
    const QString script = QDir(fakes).filePath(QStringLiteral("fake_llama_server/fake_llama_server.mjs"));
    // exec replaces the shell, so the process id the launcher holds becomes that of the fake, and
    // "$@" passes the arguments on unsplit.
    QString command = QStringLiteral("exec %1 %2 \"$@\"").arg(shellQuoted(node), shellQuoted(script));
    if (wrapper != FakeWrapper::Plain) {
        const QString escape = QDir(fakes).filePath(QStringLiteral("fake_llama_server/escape_group.py"));
        // The optional flag brings its own trailing space, so leaving it out adds no empty
        // argument.
        command = QStringLiteral("exec /usr/bin/python3 %1 %2%3 %4 \"$@\"")
                      .arg(shellQuoted(escape),
                           wrapper == FakeWrapper::EscapeGroupKeepMember ? QStringLiteral("--keep-group ") : QString(),
                           shellQuoted(node), shellQuoted(script));
    }
    writeWholeFile(executable(), "#!/bin/sh\n" + command.toUtf8() + "\n");
    QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setFaults(faults);
}

QString FakeLlamaServer::executable() const {
    return QDir(m_folder).filePath(QStringLiteral("llama-server"));
}

void FakeLlamaServer::setFaults(const nlohmann::json& faults) const {
    writeWholeFile(QDir(m_folder).filePath(QStringLiteral("fake.json")), QByteArray::fromStdString(faults.dump()));
}

std::vector<nlohmann::json> FakeLlamaServer::journal() const {
    std::vector<nlohmann::json> entries;
    QFile file(QDir(m_folder).filePath(QStringLiteral("journal.ndjson")));
    if (!file.open(QIODevice::ReadOnly)) return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        // A line still being written when the file is read does not parse, and is skipped instead
        // of failing the test.
        auto entry = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> FakeLlamaServer::events(const std::string& name) const {
    std::vector<nlohmann::json> matching;
    for (auto& entry : journal()) {
        if (entry.value("event", "") == name) matching.push_back(std::move(entry));
    }
    return matching;
}

bool processGone(qint64 pid) {
    if (pid <= 0) return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name, which is in parentheses and may itself contain
    // ")", hence the search from the end. In "7 (node) Z 1" the last ")" is at 7, so the letter is
    // at 9.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

}  // namespace vorblen::test
