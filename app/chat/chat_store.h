// A chat controller's sealed content: conversation files, the group list, the memory and other
// small JSON files under the content root, sealed with the key vault's content key (sealed file
// format 2), each under a label of its own that binds it to its name.
//
// The content root is the chat folder, or its ".s" while the vault shows the decoy view. Which one
// is fixed by the first fixView(), together with the vault's epoch; nothing is read or written
// before that (an earlier call waits for it), and after every wait for the key the epoch must
// still be the fixed one, else the call writes nothing and fails with StateError
// "storage: view changed". A controller that outlives a change of the view therefore never seals
// real chats with a decoy key, nor writes decoy chats into the real folder.
//
// Writes go to "<target>.<n>.tmp" beside the target, synced, then renamed over it (21 tries, 25 ms
// apart). The counter and the per-path generations are the process's, not one store's: a newer
// write of a path, by any store, supersedes an older one, which then removes its temporary file
// and ends without error. A failed write leaves the target as it was and no temporary file.
//
// Names given here are relative to the content root; a conversation's file is named only from an
// id of the id pattern. Not guaranteed: anything against another process writing the same files.
// Main thread only. Held by shared pointer: a write that is under way keeps its store.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/async/shared_completer.h"
#include "app/core/conversation_record.h"
#include "app/core/json_value.h"

namespace vorblen {

class KeyVault;

inline const QString kChatGroupsFile = QStringLiteral("chat_groups.json");
inline const QString kMemoryFile = QStringLiteral("memory.json");
inline const QString kChatSettingsFile = QStringLiteral("settings.json");
inline const QString kPairingFile = QStringLiteral("pairing.json");
inline const QString kDecoyContentFolder = QStringLiteral(".s");

class ChatStore : public std::enable_shared_from_this<ChatStore> {
public:
    // One conversation file as it was read, with the sealed-file version it had (0 for a plain
    // file): the conversation it holds, or, when it holds none, the decoded value.
    struct StoredFile {
        QString name;  // relative to the content root
        Json value;    // null when `conversation` is set
        uint32_t version = 0;
        std::optional<Conversation> conversation;
    };

    ChatStore(std::shared_ptr<KeyVault> vault, QString chatDirectory);

    const QString& chatDirectory() const { return m_chatDirectory; }
    bool viewFixed() const { return m_view.has_value(); }
    // False until the view is fixed.
    bool inDecoyView() const { return m_view && m_view->decoy; }
    // StateError before the view is fixed.
    QString contentRoot() const;
    QString contentPath(const QString& name) const;

    // Waits for the content key and fixes the view on the first call; a later call fails with
    // StateError "storage: view changed" when the vault's view has moved on since.
    QCoro::Task<> fixView();

    // Every "*.json" file of the conversations folder that opens and decodes; the others are
    // passed over. A missing folder gives none. Fixes the view first. Reading, decoding and
    // reading the conversations run on workers, opening on the loop.
    QCoro::Task<std::vector<StoredFile>> readConversationFiles();
    // A sealed file of the content root, decoded; none when it is missing, plain, foreign or
    // broken. Fails only when the view changed.
    QCoro::Task<std::optional<Json>> readSealed(QString name);
    // readSealed, and a file of sealed format 1 is rewritten in format 2 without waiting.
    QCoro::Task<std::optional<Json>> readSealedJson(QString name);

    // Completes when the file was replaced or a newer write superseded this one.
    QCoro::Task<> writeSealed(QString name, Json value);
    // The same with the compact JSON text that `plainText` makes, on a worker: it must read only
    // what it holds.
    QCoro::Task<> writeSealedText(QString name, std::function<std::string()> plainText);
    // Every write of the file in flight ends without renaming. StateError before the view is fixed.
    void supersede(const QString& name);
    // Supersedes every write of the file in flight, then deletes it. A missing file is no error.
    QCoro::Task<> remove(QString name);
    // Deletes every "*.json" file of the conversations folder (each as remove() does); other
    // entries stay. Failures to list or delete are ignored.
    QCoro::Task<> removeConversationFiles();
    // Removes "<file>.<n>.tmp" files under the content root that no write of this process holds:
    // what a crash left behind. Answers how many went.
    int removeStaleTemporaryFiles() const;

    // "conversations/<id>.json"; ArgumentError for an id that is not "c-" and 16 lower-case
    // hexadecimal digits.
    static QString conversationName(const QString& id);
    static bool isConversationId(const QString& id);
    // "conversation/<id>" for a file of the conversations folder, else the file's base name.
    static QString labelFor(const QString& name);

    // Every rename of every store goes through `rename` (null: the real one).
    static void setRenameForTesting(std::function<void(const QString& from, const QString& to)> rename);
    static uint64_t temporaryCountForTesting();
    // Writes begun and not yet ended, in every store: a test waits for none before its folder goes.
    static int writesInFlightForTesting();

private:
    struct View {
        bool decoy = false;
        int epoch = 0;
    };

    QCoro::Task<> waitForView();
    QCoro::Task<std::string> contentKey();
    void checkView() const;

    std::shared_ptr<KeyVault> m_vault;
    QString m_chatDirectory;
    std::optional<View> m_view;
    SharedCompleter<void> m_viewFixed;
};

}  // namespace vorblen
