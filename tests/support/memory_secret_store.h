// The one fake SecretStore of the application's tests: entries in memory, kept as the stored
// base64 text (so a damaged entry can be planted and readText shows it), writes counted, and each
// operation made to fail on request with a chosen kind, and writes held open until released. No
// backup companions: that logic belongs to the system store and is tested there.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/async/completer.h"
#include "app/core/secret_store.h"

namespace vorblen::test {

class MemorySecretStore : public SecretStore {
public:
    enum class Operation { Read, Write, Remove };

    QCoro::Task<std::optional<std::string>> read(QString name) override;
    QCoro::Task<> write(QString name, std::string value) override;
    QCoro::Task<> remove(QString name) override;
    QCoro::Task<std::optional<QString>> readText(QString name) override;

    // Every later call of the operation throws SecretStoreError of that kind until cleared
    // (readText counts as a read).
    void failOn(Operation operation, SecretStoreError::Kind kind = SecretStoreError::Kind::Failed);
    void clearFailure(Operation operation);

    // From now on each write waits, before it stores anything, until releaseWrites(), which lets
    // every waiting write go on and stops holding.
    void holdWrites() { m_holding = true; }
    void releaseWrites();
    int heldWrites() const { return static_cast<int>(m_held.size()); }

    // Stores the text as it is, not counted as a write.
    void setText(const QString& name, const QString& text);
    std::optional<QString> text(const QString& name) const;
    // The decoded value, as read() gives it.
    std::optional<std::string> value(const QString& name) const;
    bool contains(const QString& name) const { return m_entries.count(name) != 0; }
    size_t size() const { return m_entries.size(); }

    int writeCount() const { return m_writes; }
    int writeCount(const QString& name) const;
    int removeCount() const { return m_removes; }

private:
    void throwIfFailing(Operation operation) const;

    std::map<QString, QString> m_entries;
    std::map<QString, int> m_writesByName;
    std::map<Operation, SecretStoreError::Kind> m_failures;
    bool m_holding = false;
    std::vector<Completer<void>> m_held;
    int m_writes = 0;
    int m_removes = 0;
};

}  // namespace vorblen::test
