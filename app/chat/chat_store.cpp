/*
 * Reads, writes and deletes the sealed JSON files under a chat folder, turning each name into a
 * path below whichever content root the vault's view selects. fixView() settles that root and
 * releases the calls parked in waitForView(); contentKey() then compares the vault with the
 * settled view each time a key arrives. A write runs as a chain of waits (key, encoding, synced
 * temporary file, rename), checking after the key and encoding waits and before each rename
 * whether a newer write or a deletion has overtaken it. That check rests on process-wide maps with
 * no locking, so they must be touched from the main thread alone, while disk work and JSON work
 * for whole chats go to workers.
 */
#include "app/chat/chat_store.h"

#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "app/bridge/storage.h"
#include "app/core/async/detach.h"
#include "app/core/async/when_all.h"
#include "app/core/async/worker_task.h"
#include "app/core/content_folders.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/store/key_vault.h"

namespace vorblen {

namespace {

// 21 attempts have 20 pauses between them, so a target that stays blocked fails the write after
// about 20 * 25 = 500 ms of waiting.
constexpr int kRenameTries = 21;
constexpr std::chrono::milliseconds kRenamePause{25};

// Process-wide, so that a rebuilt controller and its predecessor never share a temporary name
// and a newer write of a path supersedes an older one whichever store made it.
uint64_t g_temporaryCounter = 0;
int g_writesInFlight = 0;
// Latest generation per target path; a path not seen before starts at 0, so its first write gets
// 1. The key is the path string itself, so code that wants to overtake a write must spell the path
// as contentPath() does.
std::map<QString, uint64_t>& writeGenerations() {
    static std::map<QString, uint64_t> generations;
    return generations;
}
// The temporary files that writes of this process hold now; the stale-file sweep spares them.
std::set<QString>& heldTemporaries() {
    static std::set<QString> held;
    return held;
}
// One hook for all stores; while it is empty, renameOver() performs the real rename.
std::function<void(const QString&, const QString&)>& renameHook() {
    static std::function<void(const QString&, const QString&)> hook;
    return hook;
}

const QRegularExpression& conversationIdPattern() {
    static const QRegularExpression pattern(QStringLiteral("^c-[0-9a-f]{16}$"));
    return pattern;
}
// Matches "memory.json.7.tmp" but not "notes.tmp": the number before the suffix is required, so
// other temporary files are left alone by the sweep. Keep it in step with the name built in
// writeSealedText().
const QRegularExpression& temporaryNamePattern() {
    static const QRegularExpression pattern(QStringLiteral("^.+\\.[0-9]+\\.tmp$"));
    return pattern;
}

// A plain name of the content root, or one file of its conversations folder.
void checkContentName(const QString& name) {
    const QStringList parts = name.split(QLatin1Char('/'));
    const bool plain = parts.size() == 1;
    // "conversations/c-0123456789abcdef.json" splits into two parts, and dropping the five
    // characters of ".json" leaves the id to be matched. A deeper path has three parts or more and
    // fails both tests.
    const bool conversation = parts.size() == 2 && parts[0] == kConversationsFolder &&
                              parts[1].endsWith(QStringLiteral(".json")) &&
                              conversationIdPattern().match(parts[1].chopped(5)).hasMatch();
    bool sound = plain || conversation;
    // Runs over plain names too, since "..", "." and the empty string each count as a single part
    // and would otherwise pass. The backslash is refused because Windows treats it as a separator,
    // which the split on '/' does not see.
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral("..") ||
            part.contains(QLatin1Char('\\'))) {
            sound = false;
        }
    }
    if (!sound) throw ArgumentError(QStringLiteral("storage: bad content name"));
}

// None stands for a missing file as well as an unreadable one. The error check after readAll()
// matters because that call returns whatever it got before a failure, and a truncated file must
// not pass for a whole one.
std::optional<std::string> readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes.toStdString();
}

// JSON of strict UTF-8 (the parser refuses ill-formed sequences); none for anything else.
std::optional<Json> decodeStored(const std::string& text) {
    // With exceptions turned off the parser reports bad input as a discarded value. A text of just
    // "null" is valid, so it yields a present optional holding a JSON null.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The "*.json" files of the folder, read whole; a missing folder or file gives nothing.
std::vector<std::pair<QString, std::string>> readFolderFiles(const QString& folder) {
    std::vector<std::pair<QString, std::string>> files;
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (auto bytes = readWhole(entry.filePath())) files.emplace_back(entry.fileName(), std::move(*bytes));
    }
    return files;
}

// Decodes each text and reads it as a conversation; undecodable ones are dropped.
std::vector<ChatStore::StoredFile> decodeFiles(std::vector<ChatStore::StoredFile> files,
                                               std::vector<std::string> texts) {
    std::vector<ChatStore::StoredFile> decoded;
    decoded.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        std::optional<Json> value = decodeStored(texts[i]);
        // Swapping with an empty string frees the buffer at once, so the texts already parsed
        // don't stay in memory beside their decoded values.
        std::string().swap(texts[i]);
        if (!value) continue;
        ChatStore::StoredFile file = std::move(files[i]);
        file.conversation = Conversation::fromJson(*value);
        // The raw value is kept just when no conversation could be made from it, so a caller can
        // still inspect what the file held.
        if (!file.conversation) file.value = std::move(*value);
        decoded.push_back(std::move(file));
    }
    return decoded;
}

// Splits the files into at most 16 runs, one worker task each. `files` and `texts` are parallel
// vectors and must be cut at the same indices.
QCoro::Task<std::vector<ChatStore::StoredFile>> decodeInParallel(std::vector<ChatStore::StoredFile> files,
                                                                 std::vector<std::string> texts) {
    const size_t parts = std::clamp<size_t>(static_cast<size_t>(QThread::idealThreadCount()), 1, 16);
    // Rounds up so that no file is left over: 10 files on 4 threads give a step of 3 and runs of
    // 3, 3, 3 and 1. With no files the step is 0, but the loop below then doesn't start.
    const size_t step = (files.size() + parts - 1) / std::max<size_t>(parts, 1);
    std::vector<QCoro::Task<std::vector<ChatStore::StoredFile>>> work;
    for (size_t begin = 0; begin < files.size(); begin += step) {
        const size_t end = std::min(files.size(), begin + step);
        std::vector<ChatStore::StoredFile> chunk(std::make_move_iterator(files.begin() + begin),
                                                 std::make_move_iterator(files.begin() + end));
        std::vector<std::string> chunkTexts(std::make_move_iterator(texts.begin() + begin),
                                            std::make_move_iterator(texts.begin() + end));
        work.push_back(onWorker([chunk = std::move(chunk), chunkTexts = std::move(chunkTexts)]() mutable {
            return decodeFiles(std::move(chunk), std::move(chunkTexts));
        }));
    }
    auto gathering = whenAll(std::move(work));
    std::vector<std::vector<ChatStore::StoredFile>> chunks = co_await std::move(gathering);
    std::vector<ChatStore::StoredFile> all;
    for (auto& chunk : chunks) {
        for (auto& file : chunk) all.push_back(std::move(file));
    }
    co_return all;
}

void removeQuietly(const QString& path) {
    QFile::remove(path);
}

void renameOver(const QString& from, const QString& to) {
    if (const auto& hook = renameHook()) {
        hook(from, to);
    } else {
        renameFile(from, to);
    }
}

}  // namespace

ChatStore::ChatStore(std::shared_ptr<KeyVault> vault, QString chatDirectory)
    : m_vault(std::move(vault)), m_chatDirectory(std::move(chatDirectory)) {}

QString ChatStore::contentRoot() const {
    if (!m_view) throw StateError(QStringLiteral("storage: view not fixed"));
    return m_view->decoy ? QDir(m_chatDirectory).filePath(kDecoyContentFolder) : m_chatDirectory;
}

QString ChatStore::contentPath(const QString& name) const {
    checkContentName(name);
    return QDir(contentRoot()).filePath(name);
}

// The epoch is compared as well as the decoy flag, so a vault that went to the other view and came
// back under a new epoch still counts as changed.
void ChatStore::checkView() const {
    const VaultState& vault = m_vault->state();
    if (!m_view || vault.epoch != m_view->epoch || vault.decoyView() != m_view->decoy) {
        throw StateError(QStringLiteral("storage: view changed"));
    }
}

// Two calls may both be waiting for the key. The one that resumes first sets the view and
// completes m_viewFixed, once; the other finds m_view set and is merely checked against it.
QCoro::Task<> ChatStore::fixView() {
    const auto self = shared_from_this();
    auto keying = m_vault->contentKey();
    co_await std::move(keying);
    const VaultState& vault = m_vault->state();
    if (!m_view) {
        m_view = View{.decoy = vault.decoyView(), .epoch = vault.epoch};
        m_viewFixed.complete();
        co_return;
    }
    checkView();
}

// Returns at once when the view is known; otherwise it stays suspended until some fixView()
// succeeds, so a caller must make sure one is made.
QCoro::Task<> ChatStore::waitForView() {
    if (m_view) co_return;
    // The coroutine holds just a raw `this`, so this shared pointer keeps the store alive across
    // the suspension. The other coroutines here do the same.
    const auto self = shared_from_this();
    auto fixed = m_viewFixed.future();
    co_await std::move(fixed);
}

QCoro::Task<std::string> ChatStore::contentKey() {
    const auto self = shared_from_this();
    auto keying = m_vault->contentKey();
    std::string key = co_await std::move(keying);
    // The vault may have changed view while this call was suspended, so the key is handed out only
    // after the check. It also throws when no view has been fixed yet, so callers wait for the
    // view first.
    checkView();
    co_return key;
}

QCoro::Task<std::vector<ChatStore::StoredFile>> ChatStore::readConversationFiles() {
    const auto self = shared_from_this();
    auto fixing = fixView();
    co_await std::move(fixing);
    auto keying = contentKey();
    const std::string key = co_await std::move(keying);
    const QString folder = QDir(contentRoot()).filePath(kConversationsFolder);
    auto listing = onWorker([folder] { return readFolderFiles(folder); });
    std::vector<std::pair<QString, std::string>> raw = co_await std::move(listing);

    // The native library is the loop's; the rest of the work is spread over the workers.
    std::vector<StoredFile> opened;
    std::vector<std::string> texts;
    // `texts` and `opened` must grow together, as decodeInParallel() pairs them by index. When
    // openFile() throws, neither has been extended, so a skipped file leaves no gap.
    for (auto& [fileName, bytes] : raw) {
        try {
            const QString name = kConversationsFolder + QLatin1Char('/') + fileName;
            const uint32_t version = sealedFileVersion(bytes);
            // Version 0 marks a file that isn't sealed: its bytes go to the decoder as they are,
            // whereas readSealed() has no such branch.
            if (version == 0) {
                texts.push_back(std::move(bytes));
            } else {
                const std::string label = labelFor(name).toStdString();
                texts.push_back(openFile({.key = key, .label = label, .sealed = bytes}));
                std::string().swap(bytes);
            }
            opened.push_back(StoredFile{.name = name, .value = {}, .version = version, .conversation = {}});
        } catch (const std::exception&) {
            // A file that does not open is passed over; the others still load.
        }
    }
    raw.clear();
    auto decoding = decodeInParallel(std::move(opened), std::move(texts));
    std::vector<StoredFile> files = co_await std::move(decoding);
    co_return files;
}

QCoro::Task<std::optional<Json>> ChatStore::readSealed(QString name) {
    const auto self = shared_from_this();
    auto waiting = waitForView();
    co_await std::move(waiting);
    const QString path = contentPath(name);
    const auto bytes = readWhole(path);
    if (!bytes) co_return std::nullopt;
    // Stands outside the try block on purpose of effect: a changed view reaches the caller as an
    // error, while a file that fails to open below becomes none.
    auto keying = contentKey();
    const std::string key = co_await std::move(keying);
    try {
        const std::string label = labelFor(name).toStdString();
        auto value = decodeStored(openFile({.key = key, .label = label, .sealed = *bytes}));
        co_return value;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<Json>> ChatStore::readSealedJson(QString name) {
    const auto self = shared_from_this();
    auto waiting = waitForView();
    co_await std::move(waiting);
    const auto before = readWhole(contentPath(name));
    auto reading = readSealed(name);
    std::optional<Json> value = co_await std::move(reading);
    // `before` is there for its version number, which readSealed() doesn't report. The rewrite is
    // detached, so the caller gets its value without waiting for the disk.
    if (value && before && sealedFileVersion(*before) != 2) {
        detach(writeSealed(name, *value), QStringLiteral("re-seal ") + name);
    }
    co_return value;
}

QCoro::Task<> ChatStore::writeSealed(QString name, Json value) {
    // The value moves into the closure, so the worker that runs dump() shares nothing with the
    // caller.
    return writeSealedText(std::move(name), [value = std::move(value)] { return value.dump(); });
}

QCoro::Task<> ChatStore::writeSealedText(QString name, std::function<std::string()> plainText) {
    const auto self = shared_from_this();
    ++g_writesInFlight;
    // The destructor lowers the count on each way out, be it completion, an early return or an
    // exception.
    const struct Ended {
        ~Ended() { --g_writesInFlight; }
    } ended;
    auto waiting = waitForView();
    co_await std::move(waiting);
    const QString path = contentPath(name);
    // Taken after the view is fixed, because the path depends on the root. If this write gets 4
    // and a later one raises the entry to 5, current() turns false here and this write ends
    // without renaming.
    const uint64_t generation = ++writeGenerations()[path];
    const auto current = [path, generation] { return writeGenerations()[path] == generation; };

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Cannot create folder"), folder);
    const QString temporary = path + QLatin1Char('.') + QString::number(++g_temporaryCounter) + QStringLiteral(".tmp");

    auto keying = contentKey();
    const std::string key = co_await std::move(keying);
    if (!current()) co_return;
    // Encoding a long chat takes long enough to stall the loop; sealing goes through the native
    // library, which is the loop's.
    auto encoding = onWorker(std::move(plainText));
    const std::string plain = co_await std::move(encoding);
    if (!current()) co_return;
    const std::string label = labelFor(name).toStdString();
    std::string sealed = sealFile({.key = key, .label = label, .plain = plain});

    // Registered before the worker creates the file, so a sweep that runs during the write doesn't
    // delete it.
    heldTemporaries().insert(temporary);
    // Cleans up on failure and on being superseded alike: the temporary file is deleted unless the
    // rename went through and set `keep`.
    struct Release {
        QString temporary;
        bool keep = false;
        ~Release() {
            heldTemporaries().erase(temporary);
            if (!keep) removeQuietly(temporary);
        }
    } release{temporary};
    {
        // Writing and syncing wait for the disk: off the loop.
        // The worker writes from the sealed text itself: a long chat's copy would cost the loop.
        auto writing = onWorker([temporary, sealed = std::move(sealed)] {
            // fromRawData() doesn't copy, so the string must outlive the write; the closure owns
            // it and does.
            writeFileSynced(temporary, QByteArray::fromRawData(sealed.data(), static_cast<qsizetype>(sealed.size())));
            return true;
        });
        co_await std::move(writing);
    }

    // No suspension lies between current() and the rename, so no newer write can begin between the
    // two on the main thread. When the test fails, the loop ends and `release` deletes the
    // temporary file.
    for (int attempt = 1; current(); ++attempt) {
        bool renamed = false;
        try {
            renameOver(temporary, path);
            renamed = true;
        } catch (const FileSystemError&) {
            // Errors of other types aren't caught and end the write on the first attempt. The
            // pause sits below, outside the handler, because C++ doesn't allow co_await inside a
            // catch block.
            if (attempt >= kRenameTries) throw;
        }
        if (!renamed) {
            co_await QCoro::sleepFor(kRenamePause);
            continue;
        }
        release.keep = true;  // it is the target now
        auto syncing = onWorker([folder] {
            try {
                syncFolder(folder);
            } catch (const FileSystemError& error) {
                // The new file is in place; only its name may not have reached the disk yet.
                qWarning("chat store: %s", error.what());
            }
            return true;
        });
        co_await std::move(syncing);
        co_return;
    }
}

// Starts no write of its own: raising the number is enough to make current() false in writes that
// took theirs earlier. A write that takes its number afterwards is unaffected.
void ChatStore::supersede(const QString& name) {
    ++writeGenerations()[contentPath(name)];
}

QCoro::Task<> ChatStore::remove(QString name) {
    const auto self = shared_from_this();
    auto waiting = waitForView();
    co_await std::move(waiting);
    // A save still in flight would otherwise rename its copy back into place.
    supersede(name);
    const QString path = contentPath(name);
    QFile file(path);
    // Nothing suspends between superseding and deleting, so no new write can slip in and then lose
    // its file.
    if (file.exists() && !file.remove()) throw FileSystemError(QStringLiteral("Cannot delete file"), path);
}

QCoro::Task<> ChatStore::removeConversationFiles() {
    const auto self = shared_from_this();
    auto waiting = waitForView();
    co_await std::move(waiting);
    const QDir folder(QDir(contentRoot()).filePath(kConversationsFolder));
    for (const QFileInfo& entry : folder.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden)) {
        // Also names we would never write; a failure is left for the next delete.
        ++writeGenerations()[entry.filePath()];
        QFile::remove(entry.filePath());
    }
}

// Covers subfolders, so leftovers beside conversation files are found too. Throws StateError
// before the view is fixed, through contentRoot(). A file that can't be deleted isn't counted.
int ChatStore::removeStaleTemporaryFiles() const {
    int removed = 0;
    QDirIterator it(contentRoot(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!temporaryNamePattern().match(it.fileName()).hasMatch()) continue;
        if (heldTemporaries().count(path) != 0) continue;
        if (QFile::remove(path)) ++removed;
    }
    return removed;
}

bool ChatStore::isConversationId(const QString& id) {
    return conversationIdPattern().match(id).hasMatch();
}

QString ChatStore::conversationName(const QString& id) {
    // Checking the id first means the name built here also satisfies checkContentName().
    if (!isConversationId(id)) throw ArgumentError(QStringLiteral("storage: bad conversation id"));
    return kConversationsFolder + QLatin1Char('/') + id + QStringLiteral(".json");
}

// "conversations/c-0123456789abcdef.json" gives "conversation/c-0123456789abcdef", while
// "memory.json" keeps its extension and stays "memory.json". Sealing and opening both take their
// label from here, so a change to this mapping affects files already on disk.
QString ChatStore::labelFor(const QString& name) {
    const QFileInfo info(name);
    if (info.path() == kConversationsFolder) return QStringLiteral("conversation/") + info.completeBaseName();
    return info.fileName();
}

void ChatStore::setRenameForTesting(std::function<void(const QString&, const QString&)> rename) {
    renameHook() = std::move(rename);
}

uint64_t ChatStore::temporaryCountForTesting() {
    return g_temporaryCounter;
}

int ChatStore::writesInFlightForTesting() {
    return g_writesInFlight;
}

}  // namespace vorblen
