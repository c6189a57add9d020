/*
 * Serves the secret operations as coroutines over one map of encoded text: write() encodes, read()
 * decodes, and readText() shows the text as stored. Each operation first checks for a failure set
 * by failOn(), so a failing call changes neither entries nor counts.
 */
#include "tests/support/memory_secret_store.h"

#include <utility>

namespace vorblen::test {

QCoro::Task<std::optional<std::string>> MemorySecretStore::read(QString name) {
    throwIfFailing(Operation::Read);
    co_return value(name);
}

QCoro::Task<> MemorySecretStore::write(QString name, std::string value) {
    throwIfFailing(Operation::Write);
    // The failure check is already behind a held write, so a failOn() made during the wait doesn't
    // stop it. Its entry and counts change only after the release.
    if (m_holding) {
        Completer<void> release;
        m_held.push_back(release);
        co_await release.future();
    }
    m_entries[name] = encodeSecretText(value);
    ++m_writes;
    ++m_writesByName[name];
    co_return;
}

QCoro::Task<> MemorySecretStore::remove(QString name) {
    throwIfFailing(Operation::Remove);
    // Removing a name that isn't stored still counts as a remove.
    m_entries.erase(name);
    ++m_removes;
    co_return;
}

QCoro::Task<std::optional<QString>> MemorySecretStore::readText(QString name) {
    throwIfFailing(Operation::Read);
    co_return text(name);
}

void MemorySecretStore::failOn(Operation operation, SecretStoreError::Kind kind) {
    m_failures[operation] = kind;
}

void MemorySecretStore::clearFailure(Operation operation) {
    m_failures.erase(operation);
}

void MemorySecretStore::releaseWrites() {
    m_holding = false;
    // The list is emptied before the first completion and holding is already off, so a write begun
    // by a resumed caller goes straight through and can't alter the list being walked.
    for (auto& held : std::exchange(m_held, {})) held.complete();
}

void MemorySecretStore::setText(const QString& name, const QString& text) {
    m_entries[name] = text;
}

std::optional<QString> MemorySecretStore::text(const QString& name) const {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> MemorySecretStore::value(const QString& name) const {
    auto stored = text(name);
    if (!stored) return std::nullopt;
    return decodeSecretText(*stored);
}

int MemorySecretStore::writeCount(const QString& name) const {
    auto it = m_writesByName.find(name);
    return it == m_writesByName.end() ? 0 : it->second;
}

void MemorySecretStore::throwIfFailing(Operation operation) const {
    auto it = m_failures.find(operation);
    if (it != m_failures.end()) {
        throw SecretStoreError(it->second, QStringLiteral("failure on request"));
    }
}

}  // namespace vorblen::test
