/*
 * Keeps the device's chats, groups, settings and memory in one state and carries the link to a
 * host. build() makes the connection and starts init(), which loads the stored data, publishes it,
 * then starts the skills, the memory and afterReady(). Changes are published first and written
 * afterwards, so the screen does not wait for the disk. Group and memory changes that cannot be
 * written are flagged, and retryStorage() or retryMemory() brings them together with what the disk
 * holds. The controller may be destroyed during a wait, which is what the QPointer checks are for.
 */
#include "app/chat/device_controller.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/bridge/native_exception.h"
#include "app/bridge/net.h"
#include "app/chat/chat_tool_kit.h"
#include "app/core/async/detach.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/core/secret_store.h"
#include "app/core/text_cut.h"
#include "app/store/key_vault.h"

namespace vorblen {

namespace {

// Reading the stored conversations frees several times their size in decoded files, spread over
// the workers' heaps; without this the allocator keeps it all for the life of the process.
void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Parses with exceptions switched off, so broken text gives nullopt. Valid JSON of another kind,
// such as a bare null, still comes back as a value, which is why initStored() checks for an object
// before it looks up settings.
std::optional<Json> decodeSettingsText(const std::string& text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A missing key, the number 1 and the text "true" all count as false; only the JSON boolean turns
// a setting on.
bool exactlyTrue(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

void sortNewestFirst(std::vector<Conversation>& conversations) {
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const Conversation& a, const Conversation& b) { return a.updatedAt() > b.updatedAt(); });
}

// Stored groups first; then every group a conversation names that the list lacks, in the order
// of first appearance.
void addNamedGroups(ChatGroups& groups, const std::vector<Conversation>& conversations) {
    QSet<QString> known;
    for (const ChatGroup& group : groups.groups) known.insert(group.name);
    for (const Conversation& conversation : conversations) {
        if (!conversation.group || known.contains(*conversation.group)) continue;
        // Recorded at once, so that a second chat in the same group adds nothing: with Work stored
        // and chats naming Home, Work, Home, the list becomes Work, Home.
        known.insert(*conversation.group);
        ChatGroup added;
        added.name = *conversation.group;
        groups.groups.push_back(std::move(added));
    }
}

bool isControl(QChar c) {
    return c.unicode() < 32 || c.unicode() == 127;
}

}  // namespace

DeviceController::DeviceController(AppScope& scope, QObject* parent)
    : Notifier<DeviceState>(DeviceState{}, parent),
      m_scope(scope),
      m_vault(scope.shared(keyVaultProvider)),
      m_config(scope.shared(configCipherProvider)),
      m_secrets(scope.shared(secretStoreProvider)),
      m_timers(scope.read(linkTimerFactoryProvider)),
      m_trace(scope.read(chatTraceProvider)) {}

// Covers a controller dropped without an earlier dispose(). After one, the same steps run a second
// time, so whatever is added to dispose() must bear being repeated.
DeviceController::~DeviceController() {
    dispose();
}

void DeviceController::build() {
    if (m_built) return;
    m_built = true;
    HostConnectionOwner owner;
    owner.state = [this]() -> const DeviceState& { return state(); };
    owner.publish = [this](DeviceStateChange change) { setState(state().copyWith(std::move(change))); };
    owner.identity = [this]() { return identity(); };
    owner.savePairing = [this](HostLink link) { return writePairing(std::move(link)); };
    owner.alive = [this]() { return !m_disposed; };
    owner.runsLocally = runsLocally();
    owner.makeLocalChannel = [this]() { return makeLocalChannel(); };
    m_connection = std::make_unique<HostConnection>(m_scope, std::move(owner));
    // Comes last because init() begins to run at once, and the connection should exist by then.
    detach(init(), QStringLiteral("chat start-up"));
}

// The flag is raised first, so that whatever the next two calls set off already sees a disposed
// controller. init() and loadSkills() look at it after their waits and stop.
void DeviceController::dispose() {
    m_disposed = true;
    denyPendingApproval();
    if (m_connection) m_connection->dispose();
}

HostConnection& DeviceController::connection() {
    if (!m_connection) throw StateError(QStringLiteral("chat: not started"));
    return *m_connection;
}

std::shared_ptr<HostChannel> DeviceController::makeLocalChannel() {
    throw UnsupportedError(QStringLiteral("local channel"));
}

// ---- Host connection ----

QCoro::Task<> DeviceController::connect() {
    auto connecting = connection().connect();
    co_await std::move(connecting);
}

QCoro::Task<> DeviceController::resume() {
    auto resuming = connection().resume();
    co_await std::move(resuming);
}

QCoro::Task<> DeviceController::refreshInfo() {
    auto refreshing = connection().refreshInfo();
    co_await std::move(refreshing);
}

std::optional<uint32_t> DeviceController::latencyMs() {
    return m_connection ? m_connection->latencyMs() : std::nullopt;
}

std::optional<int> DeviceController::encryptionLayers() {
    return m_connection ? m_connection->encryptionLayers() : std::nullopt;
}

std::optional<QString> DeviceController::connectedAddress() {
    return m_connection ? m_connection->connectedAddress() : std::nullopt;
}

QCoro::Task<std::shared_ptr<HostChannel>> DeviceController::ensureConnection() {
    auto ensuring = connection().ensureConnection();
    co_return co_await std::move(ensuring);
}

QCoro::Task<std::optional<ChatAnswer>> DeviceController::call(QString method, std::string body) {
    auto calling = connection().call(std::move(method), std::move(body));
    co_return co_await std::move(calling);
}

QCoro::Task<ChatAnswer> DeviceController::callQuietly(HostLink link, QString method, std::string body) {
    auto calling = connection().callQuietly(std::move(link), std::move(method), std::move(body));
    co_return co_await std::move(calling);
}

namespace {

const QString kIdentitySecretName = QStringLiteral("pnmezmu_kmbafm_yblkvqdu_q6");

// Owns what it uses, so that it may end after the controller.
QCoro::Task<std::string> readOrMakeIdentity(std::shared_ptr<SecretStore> secrets) {
    // A store that cannot be read fails here: the stored identity must not be replaced blindly.
    auto reading = secrets->read(kIdentitySecretName);
    const std::optional<std::string> stored = co_await std::move(reading);
    if (stored) {
        try {
            (void)identityPublicKey(*stored);
            co_return *stored;
        } catch (const NativeException&) {
            // Refused by the library: replaced below; hosts paired with it will refuse us.
        }
    }
    // Placed after the handler because C++ allows no co_await inside one. The secret is returned
    // only once it is written, so no caller uses an identity that was not stored.
    const IdentityKeys keys = generateIdentity();
    auto writing = secrets->write(kIdentitySecretName, keys.secret);
    co_await std::move(writing);
    co_return keys.secret;
}

}  // namespace

// Callers that arrive while a read is running share its result. Otherwise two first uses could
// each make an identity, and the later write would replace the one already in use.
QCoro::Task<std::string> DeviceController::identity() {
    QPointer self(this);
    if (!m_pendingIdentity) {
        m_pendingIdentity = share(readOrMakeIdentity(m_secrets));
        ++m_identityRound;
    }
    const SharedCompleter<std::string> pending = *m_pendingIdentity;
    // Say callers A and B share round 1. If A resumes and resets, and C then starts round 2, B
    // finds 2 instead of 1 and leaves C's pending result alone.
    const uint64_t round = m_identityRound;
    // The failure is held back so that the reset below happens on both paths; a failed read left
    // in m_pendingIdentity would fail the later uses too.
    std::exception_ptr failure;
    std::string secret;
    try {
        auto waiting = pending.future();
        secret = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    // The next use reads the store again; only uses at the same time share one result.
    if (self && m_identityRound == round) m_pendingIdentity.reset();
    if (failure) std::rethrow_exception(failure);
    co_return secret;
}

QCoro::Task<> DeviceController::writePairing(HostLink link) {
    if (m_chatDir.isEmpty()) throw StateError(QStringLiteral("storage: not loaded"));
    if (!QDir().mkpath(m_chatDir)) throw FileSystemError(QStringLiteral("Cannot create folder"), m_chatDir);
    auto config = m_config;
    auto writing = config->write(QDir(m_chatDir).filePath(kPairingFile), link.toJson().dump());
    co_await std::move(writing);
}

bool DeviceController::inDecoyView() const {
    return m_store && m_store->inDecoyView();
}

QString DeviceController::chatDirectory() {
    return m_scope.read(deviceDirectoryProvider);
}

// Hook for a flavour: init() starts it after the first load, even when that load failed.
QCoro::Task<> DeviceController::afterReady() {
    co_return;
}

QCoro::Task<std::vector<ChatTool>> DeviceController::extraTools(Conversation, std::shared_ptr<ToolGathering>) {
    co_return std::vector<ChatTool>{};
}

QString DeviceController::contentPath(const QString& name) const {
    if (!m_store) throw StateError(QStringLiteral("storage: not loaded"));
    return m_store->contentPath(name);
}

// Throws until initStored() has made the store, instead of handing out a null pointer.
std::shared_ptr<ChatStore> DeviceController::store() {
    if (!m_store) throw StateError(QStringLiteral("storage: not loaded"));
    return m_store;
}

// Works on a copy and sets it once, so listeners see the changes of one call together. The change
// function runs before this returns, so callers may capture locals by reference and move from
// them.
void DeviceController::publish(const std::function<void(DeviceState&)>& change) {
    DeviceState next = state();
    change(next);
    setState(std::move(next));
}

// ---- Start-up and storage ----

QCoro::Task<> DeviceController::init() {
    // init() runs detached, so nobody receives its exceptions or keeps the controller alive for
    // it.
    QPointer self(this);
    bool failed = false;
    try {
        auto loading = initStored();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        failed = true;
        qWarning("chat: loading failed: %s", error.what());
    }
    if (!self || m_disposed) co_return;
    // initStored() publishes the read failures it expects. An error that got past it would leave
    // loaded false for good without this.
    if (failed && !state().loaded) {
        publish([](DeviceState& s) {
            s.loaded = true;
            s.storageError = true;
        });
    }
    releaseFreedMemory();
    // Started only now, as loadMemory() needs the store that initStored() made and looks at the
    // storageError it published.
    detach(loadSkills(), QStringLiteral("chat skill library load"));
    detach(loadMemory(), QStringLiteral("chat memory load"));
    detach(afterReady(), QStringLiteral("chat after start-up"));
}

QCoro::Task<> DeviceController::loadSkills() {
    QPointer self(this);
    std::vector<Skill> skills;
    try {
        const ChatToolKit& kit = m_scope.read(chatToolKitProvider);
        auto loading = kit.loadSkillLibrary();
        skills = co_await std::move(loading);
    } catch (const std::exception&) {
        co_return;  // no library to show; the chat works without skills
    }
    if (!self || m_disposed) co_return;
    publish([&skills](DeviceState& s) { s.skills = std::move(skills); });
}

// Gathers everything for a single publish, so loaded turns true together with the chats, the link
// and the settings. Each part fails on its own: unreadable settings give the defaults, unreadable
// chats set storageError.
QCoro::Task<> DeviceController::initStored() {
    QPointer self(this);
    // Both are set before the first wait, so that a chat or setting saved during the load finds
    // its folder and its store.
    m_chatDir = chatDirectory();
    m_store = std::make_shared<ChatStore>(m_vault, m_chatDir);

    std::optional<HostLink> link;
    if (runsLocally()) {
        link = localLink();
    } else {
        try {
            auto reading = m_config->read(QDir(m_chatDir).filePath(kPairingFile));
            const std::string text = co_await std::move(reading);
            if (const auto value = decodeSettingsText(text)) link = HostLink::fromJson(*value);
        } catch (const std::exception&) {
            // Not paired: no error to show.
        }
        if (!self) co_return;
    }

    StoredContent content;
    bool storageFailed = false;
    try {
        auto reading = readConversations();
        content = co_await std::move(reading);
    } catch (const std::exception& error) {
        storageFailed = true;
        qWarning("chat: reading conversations failed: %s", error.what());
    }
    if (!self) co_return;
    // After a failed read nothing on disk is swept or rewritten, and the files stay as they are
    // for retryStorage().
    if (!storageFailed) {
        // What a crash left: sealed copies, of deleted chats too.
        m_store->removeStaleTemporaryFiles();
        auto resealing = reseal(std::move(content.plain));
        co_await std::move(resealing);
        if (!self) co_return;
    }

    bool liveText = false;
    bool webAccess = false;
    try {
        auto reading = m_config->read(QDir(m_chatDir).filePath(kChatSettingsFile));
        const std::string text = co_await std::move(reading);
        const auto value = decodeSettingsText(text);
        if (value && value->is_object()) {
            liveText = exactlyTrue(*value, "live_text");
            webAccess = exactlyTrue(*value, "web_access");
        }
    } catch (const std::exception&) {
        // Defaults.
    }
    if (!self) co_return;
    if (runsLocally()) liveText = true;

    // A chat begun while the folder was read is in neither listing it made; it stays.
    QSet<QString> stored;
    for (const Conversation& conversation : content.conversations) stored.insert(conversation.id);
    for (const Conversation& conversation : state().conversations) {
        if (!stored.contains(conversation.id)) content.conversations.push_back(conversation);
    }
    sortNewestFirst(content.conversations);

    publish([&](DeviceState& s) {
        s.loaded = true;
        s.link = link;
        s.status = link ? LinkStatus::idle : LinkStatus::unpaired;
        s.conversations = std::move(content.conversations);
        s.groups = std::move(content.groups);
        s.liveText = liveText;
        s.webAccess = webAccess;
        s.storageError = storageFailed;
    });
}

QCoro::Task<DeviceController::StoredContent> DeviceController::readConversations() {
    auto store = this->store();
    auto reading = store->readConversationFiles();
    std::vector<ChatStore::StoredFile> files = co_await std::move(reading);
    StoredContent content;
    for (ChatStore::StoredFile& file : files) {
        if (!file.conversation) continue;
        // The copy has to be taken before the next line moves the chat away. Files of versions 1,
        // 2 and 2 give three chats and one entry in plain, which reseal() saves again.
        if (file.version != 2) content.plain.push_back(*file.conversation);
        content.conversations.push_back(std::move(*file.conversation));
    }
    sortNewestFirst(content.conversations);
    auto groupsReading = store->readSealed(kChatGroupsFile);
    const std::optional<Json> groups = co_await std::move(groupsReading);
    // Without a stored list the default stays, and addNamedGroups() builds the list from the chats
    // alone.
    if (groups) content.groups = ChatGroups::fromJson(*groups);
    addNamedGroups(content.groups, content.conversations);
    co_return content;
}

// Saves one chat after another. One whose save fails keeps its old file version, so the next
// readConversations() puts it in plain again.
QCoro::Task<> DeviceController::reseal(std::vector<Conversation> conversations) {
    for (Conversation& conversation : conversations) {
        try {
            auto saving = saveConversation(std::move(conversation));
            co_await std::move(saving);
        } catch (const std::exception& error) {
            // Tried again at the next start.
            qWarning("chat: re-sealing a conversation failed: %s", error.what());
        }
    }
}

// Reads the storage again and joins it with what was done meanwhile. The order matters: chats and
// groups are published, unsaved groups are written, old files are resealed, and only then is the
// memory loaded and settled. An exception on the way sets storageError again.
QCoro::Task<> DeviceController::retryStorage() {
    QPointer self(this);
    try {
        auto reading = readConversations();
        StoredContent stored = co_await std::move(reading);
        if (!self || m_disposed) co_return;

        QSet<QString> ids;
        // Chats in the state win over their stored copies. With b and c in the state and a and b
        // on disk, only a is added.
        for (const Conversation& conversation : state().conversations) ids.insert(conversation.id);
        const std::optional<ChatGroups> remembered =
            m_groupsUnsaved ? std::optional<ChatGroups>(state().groups) : std::nullopt;
        // loadMemory() below overwrites the memory in the state, so the version from before is put
        // by for settleMemory().
        const std::vector<MemoryItem> memoriesBefore = state().memories;
        const bool memoryOnBefore = state().memoryOn;

        ChatGroups groups = stored.groups;
        // These changes were made without knowing the stored list, so the two are joined: stored
        // Work, Home and remembered Trips, Home give Work, Home, Trips.
        if (remembered && m_groupListChanged) {
            QSet<QString> names;
            for (const ChatGroup& group : stored.groups.groups) names.insert(group.name);
            for (const ChatGroup& group : remembered->groups) {
                if (!names.contains(group.name)) groups.groups.push_back(group);
            }
            if (m_recentCollapsedChanged) groups.recentCollapsed = remembered->recentCollapsed;
        } else if (remembered) {
            // Here only a write had failed. The state already held the full list, so it replaces
            // the stored one, deletions included.
            groups = *remembered;
        }

        std::vector<Conversation> conversations = state().conversations;
        for (Conversation& conversation : stored.conversations) {
            if (!ids.contains(conversation.id)) conversations.push_back(std::move(conversation));
        }
        sortNewestFirst(conversations);
        publish([&](DeviceState& s) {
            // Cleared before the memory is loaded, because loadMemory() moves an unreadable file
            // aside only when there is no storage error. From here on setGroups() writes again
            // instead of just noting the change.
            s.storageError = false;
            s.conversations = std::move(conversations);
            s.groups = groups;
        });

        if (remembered) {
            auto writing = store()->writeSealed(kChatGroupsFile, groups.toJson());
            co_await std::move(writing);
            if (!self) co_return;
            // Cleared only once the write is through; if it throws, the flags stay and the next
            // retry joins the lists again.
            m_groupsUnsaved = false;
            m_groupListChanged = false;
            m_recentCollapsedChanged = false;
        }
        m_store->removeStaleTemporaryFiles();
        auto resealing = reseal(std::move(stored.plain));
        co_await std::move(resealing);
        if (!self) co_return;
        auto loading = loadMemory();
        co_await std::move(loading);
        if (!self) co_return;
        auto settling = settleMemory(memoriesBefore, memoryOnBefore);
        co_await std::move(settling);
    } catch (const std::exception& error) {
        qWarning("chat: retrying the storage failed: %s", error.what());
        if (self && !m_disposed) publish([](DeviceState& s) { s.storageError = true; });
    }
}

QCoro::Task<std::optional<Json>> DeviceController::readSealedJson(QString name) {
    auto reading = store()->readSealedJson(std::move(name));
    co_return co_await std::move(reading);
}

QCoro::Task<> DeviceController::writeSealedJson(QString name, Json value) {
    auto writing = store()->writeSealed(std::move(name), std::move(value));
    co_await std::move(writing);
}

// Published before saving, as saveSettings() takes its values from the state. If the write fails,
// the caller gets the exception and the state keeps the new value.
QCoro::Task<> DeviceController::setLiveText(bool on) {
    publish([on](DeviceState& s) { s.liveText = on; });
    auto saving = saveSettings();
    co_await std::move(saving);
}

QCoro::Task<> DeviceController::setWebAccess(bool on) {
    publish([on](DeviceState& s) { s.webAccess = on; });
    auto saving = saveSettings();
    co_await std::move(saving);
}

QCoro::Task<> DeviceController::saveSettings() {
    if (m_chatDir.isEmpty()) throw StateError(QStringLiteral("storage: not loaded"));
    if (!QDir().mkpath(m_chatDir)) throw FileSystemError(QStringLiteral("Cannot create folder"), m_chatDir);
    // Both settings share one file, so both are written each time; one left out would read as
    // false at the next start.
    Json settings = Json::object();
    settings["version"] = 1;
    settings["live_text"] = state().liveText;
    settings["web_access"] = state().webAccess;
    auto config = m_config;
    auto writing = config->write(QDir(m_chatDir).filePath(kChatSettingsFile), settings.dump());
    co_await std::move(writing);
}

// ---- Conversations ----

QCoro::Task<> DeviceController::saveConversation(Conversation conversation) {
    // A temporary chat is never written, and callers need not check for it.
    if (conversation.temporary) co_return;
    auto store = this->store();
    // Taken before the chat moves into the lambda, after which its id can no longer be relied on.
    const QString name = ChatStore::conversationName(conversation.id);
    // The copy shares its texts with the state's; the worker only reads them.
    std::function<std::string()> encode = [conversation = std::move(conversation)] {
        return conversation.toJson().dump();
    };
    auto writing = store->writeSealedText(name, std::move(encode));
    co_await std::move(writing);
}

// Applies update to each chat, where nullopt means leave it alone. The changed chats are published
// in one step and then saved one by one; an exception from a save ends the loop, with the state
// already showing all the changes.
QCoro::Task<> DeviceController::updateConversations(
    std::function<std::optional<Conversation>(const Conversation&)> update) {
    std::vector<Conversation> list = state().conversations;
    std::vector<Conversation> changed;
    for (Conversation& conversation : list) {
        if (auto copy = update(conversation)) {
            // Copied here and moved on the next line; the other way round the list would get a
            // chat already moved from.
            conversation = *copy;
            changed.push_back(std::move(*copy));
        }
    }
    if (changed.empty()) co_return;
    publish([&](DeviceState& s) { s.conversations = std::move(list); });
    QPointer self(this);
    for (Conversation& conversation : changed) {
        auto saving = saveConversation(std::move(conversation));
        co_await std::move(saving);
        if (!self) co_return;
    }
}

// Keeps the lasting chats plus the temporary one with this id. With a lasting and t1 and t2
// temporary, the id t1 keeps a and t1, and nullopt keeps a alone.
std::vector<Conversation> DeviceController::withoutTemporary(const std::optional<QString>& id) const {
    std::vector<Conversation> kept;
    for (const Conversation& conversation : state().conversations) {
        if (!conversation.temporary || (id && conversation.id == *id)) kept.push_back(conversation);
    }
    return kept;
}

// Opens a chat in front of the others and makes it current. A prompt, when given, takes precedence
// over options.system. Earlier temporary chats are dropped, since none of them carries the fresh
// id.
QCoro::Task<QString> DeviceController::newConversation(NewConversation options) {
    Conversation conversation;
    conversation.id = Conversation::newId();
    conversation.createdAt = ChatTime(QDateTime::currentDateTime());
    if (options.prompt) {
        conversation.system = options.prompt->system;
        conversation.promptName = options.prompt->name;
    } else {
        conversation.system = options.system;
    }
    conversation.temporary = options.temporary;
    std::vector<Conversation> list{conversation};
    for (Conversation& other : withoutTemporary(conversation.id)) list.push_back(std::move(other));
    const QString id = conversation.id;
    publish([&](DeviceState& s) {
        s.conversations = std::move(list);
        s.current = id;
    });
    auto saving = saveConversation(std::move(conversation));
    co_await std::move(saving);
    co_return id;
}

// Leaving a temporary chat ends it: withoutTemporary() keeps only the selected one. Nothing is
// written, as temporary chats have no file.
DeviceState DeviceController::select(std::optional<QString> id) {
    std::vector<Conversation> list = withoutTemporary(id);
    publish([&](DeviceState& s) {
        s.conversations = std::move(list);
        s.current = id;
    });
    return state();
}

// Puts a copy under a new id in front and makes it current; an unknown id gives nullopt. Unlike
// newConversation(), this leaves temporary chats in the list, the source among them.
QCoro::Task<std::optional<QString>> DeviceController::forkConversation(QString id, std::optional<int> keep) {
    const auto source = state().conversation(id);
    if (!source) co_return std::nullopt;
    Conversation fork = source->fork(ChatTime(QDateTime::currentDateTime()), Conversation::newId(), keep);
    std::vector<Conversation> list{fork};
    for (const Conversation& other : state().conversations) list.push_back(other);
    const QString forkId = fork.id;
    publish([&](DeviceState& s) {
        s.conversations = std::move(list);
        s.current = forkId;
    });
    auto saving = saveConversation(std::move(fork));
    co_await std::move(saving);
    co_return forkId;
}

QCoro::Task<> DeviceController::renameConversation(QString id, QString title) {
    // Trims the ends and collapses inner white space, so "  My   trip " becomes "My trip". A title
    // of blanks becomes nullopt, and a long one is cut at kMaxTitle instead of refused.
    const QString cleaned = title.simplified();
    const std::optional<QString> stored =
        cleaned.isEmpty() ? std::nullopt : std::optional<QString>(firstChars(cleaned, Conversation::kMaxTitle));
    auto updating = updateConversations([id, stored](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        ConversationMeta meta;
        meta.customTitle = stored;
        return c.withMeta(meta);
    });
    co_await std::move(updating);
}

// Removes a chat and hands its children to its own parent. With a, its child b and b's child c,
// deleting b puts c under a, and deleting a leaves b without a parent.
QCoro::Task<> DeviceController::deleteConversation(QString id) {
    QPointer self(this);
    auto store = this->store();
    const QString name = ChatStore::conversationName(id);
    // A save of it still in flight must not rename its copy back.
    if (store->viewFixed()) store->supersede(name);
    const auto deleted = state().conversation(id);
    const std::optional<QString> newParent = deleted ? deleted->parent : std::nullopt;
    std::vector<Conversation> list;
    std::vector<Conversation> children;
    for (const Conversation& conversation : state().conversations) {
        if (conversation.id == id) continue;
        if (conversation.parent == id) {
            ConversationMeta meta;
            meta.parentId = newParent;
            Conversation child = conversation.withMeta(meta);
            children.push_back(child);
            list.push_back(std::move(child));
        } else {
            list.push_back(conversation);
        }
    }
    publish([&](DeviceState& s) {
        s.conversations = std::move(list);
        s.failed.erase(id);
        if (s.current == id) s.current = std::nullopt;
    });
    // Children are saved before the file goes, so a stored child does not name a parent whose file
    // is already gone. If one of these saves throws, the file stays.
    for (Conversation& child : children) {
        auto saving = saveConversation(std::move(child));
        co_await std::move(saving);
        if (!self) co_return;
    }
    try {
        auto removing = store->remove(name);
        co_await std::move(removing);
    } catch (const FileSystemError&) {
        // Never written, or already gone.
    }
}

QCoro::Task<bool> DeviceController::deleteAllConversations() {
    if (!state().sending.isEmpty()) co_return false;
    auto store = this->store();
    const bool fixed = store->viewFixed();
    // Has to run before the publish, which empties the list these ids come from.
    for (const Conversation& conversation : state().conversations) {
        if (fixed && ChatStore::isConversationId(conversation.id)) {
            store->supersede(ChatStore::conversationName(conversation.id));
        }
    }
    publish([](DeviceState& s) {
        s.conversations.clear();
        s.failed.clear();
        s.current = std::nullopt;
    });
    auto removing = store->removeConversationFiles();
    co_await std::move(removing);
    // Sealed copies that a crash left would outlive the chats they hold.
    try {
        store->removeStaleTemporaryFiles();
    } catch (const std::exception&) {
        // Swept again at the next start.
    }
    co_return true;
}

// Moves a chat together with its descendants; nullopt stands for no group. A group missing from
// the list is refused, since addNamedGroups() would otherwise bring it in at the next load.
QCoro::Task<> DeviceController::moveToGroup(QString id, std::optional<QString> group) {
    if (group) {
        const auto& groups = state().groups.groups;
        const bool exists =
            std::any_of(groups.begin(), groups.end(), [&](const ChatGroup& g) { return g.name == *group; });
        if (!exists) co_return;
    }
    QSet<QString> affected = descendantsOf(state().conversations, id);
    affected.insert(id);
    auto updating = updateConversations([affected, group](const Conversation& c) -> std::optional<Conversation> {
        // Chats already in the group are skipped: moving a with children b and c, where b is there
        // already, writes only a and c.
        if (!affected.contains(c.id) || c.group == group) return std::nullopt;
        ConversationMeta meta;
        meta.group = group;
        return c.withMeta(meta);
    });
    co_await std::move(updating);
}

// Control characters are looked for after simplified(), so a tab or line break has become a space
// by then and passes, while a bell character is refused. A name that is too long is refused, not
// cut, so two of them cannot end up alike.
std::optional<QString> DeviceController::cleanGroupName(const QString& text) {
    const QString cleaned = text.simplified();
    if (cleaned.isEmpty() || cleaned.size() > ChatGroup::kMaxName) return std::nullopt;
    if (std::any_of(cleaned.begin(), cleaned.end(), isControl)) return std::nullopt;
    return cleaned;
}

// Returns the cleaned name, or nullopt if it is unusable or taken. The comparison minds case, so
// Work and work can stand side by side.
QCoro::Task<std::optional<QString>> DeviceController::createGroup(QString name) {
    const auto cleaned = cleanGroupName(name);
    if (!cleaned) co_return std::nullopt;
    std::vector<ChatGroup> groups = state().groups.groups;
    for (const ChatGroup& group : groups) {
        if (group.name == *cleaned) co_return std::nullopt;
    }
    ChatGroup added;
    added.name = *cleaned;
    groups.push_back(std::move(added));
    auto setting = setGroups(std::move(groups));
    co_await std::move(setting);
    co_return cleaned;
}

// False means the new name is unusable or taken. The list is written first and the chats follow; a
// stored chat that still names the old group would make addNamedGroups() list it again at the next
// load.
QCoro::Task<bool> DeviceController::renameGroup(QString oldName, QString newName) {
    QPointer self(this);
    const auto cleaned = cleanGroupName(newName);
    if (!cleaned) co_return false;
    // Checked before the search for duplicates, which would find the group itself and answer
    // false.
    if (*cleaned == oldName) co_return true;
    std::vector<ChatGroup> groups = state().groups.groups;
    for (const ChatGroup& group : groups) {
        if (group.name == *cleaned) co_return false;
    }
    // Renamed in place, so the group keeps its position, folders, instructions and folded state.
    for (ChatGroup& group : groups) {
        if (group.name == oldName) group.name = *cleaned;
    }
    auto setting = setGroups(std::move(groups));
    co_await std::move(setting);
    if (!self) co_return true;
    const std::optional<QString> renamed = cleaned;
    auto updating = updateConversations([oldName, renamed](const Conversation& c) -> std::optional<Conversation> {
        if (c.group != oldName) return std::nullopt;
        ConversationMeta meta;
        meta.group = renamed;
        return c.withMeta(meta);
    });
    co_await std::move(updating);
    co_return true;
}

QCoro::Task<> DeviceController::deleteGroup(QString name) {
    QPointer self(this);
    std::vector<ChatGroup> groups;
    for (const ChatGroup& group : state().groups.groups) {
        if (group.name != name) groups.push_back(group);
    }
    auto setting = setGroups(std::move(groups));
    co_await std::move(setting);
    if (!self) co_return;
    auto updating = updateConversations([name](const Conversation& c) -> std::optional<Conversation> {
        if (c.group != name) return std::nullopt;
        ConversationMeta meta;
        meta.group = std::nullopt;
        return c.withMeta(meta);
    });
    co_await std::move(updating);
}

QCoro::Task<> DeviceController::toggleGroup(std::optional<QString> name) {
    std::vector<ChatGroup> groups = state().groups.groups;
    bool recent = state().groups.recentCollapsed;
    if (name) {
        for (ChatGroup& group : groups) {
            if (group.name == *name) group.collapsed = !group.collapsed;
        }
    } else {
        recent = !recent;
    }
    auto setting = setGroups(std::move(groups), recent);
    co_await std::move(setting);
}

QCoro::Task<> DeviceController::setSystem(QString id, QString text) {
    const QString trimmed = text.trimmed();
    const std::optional<QString> system = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    auto updating = updateConversations([id, system](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        ConversationSettings settings;
        settings.system = system;
        return c.withSettings(settings);
    });
    co_await std::move(updating);
}

// Replaces folders and instructions together, so a caller that changes one has to pass the present
// value of the other.
QCoro::Task<> DeviceController::setProject(QString group, QStringList folders, QString instructions) {
    const QString trimmed = instructions.trimmed();
    const std::optional<QString> kept =
        trimmed.isEmpty() ? std::nullopt : std::optional<QString>(firstChars(trimmed, ChatGroup::kMaxInstructions));
    std::vector<ChatGroup> groups = state().groups.groups;
    for (ChatGroup& g : groups) {
        if (g.name != group) continue;
        g.instructions = kept;
        g.folders = folders;
    }
    auto setting = setGroups(std::move(groups));
    co_await std::move(setting);
}

// The group methods above all end here. An absent recentCollapsed keeps the present value.
QCoro::Task<> DeviceController::setGroups(std::vector<ChatGroup> groups, std::optional<bool> recentCollapsed) {
    ChatGroups next;
    next.groups = std::move(groups);
    next.recentCollapsed = recentCollapsed.value_or(state().groups.recentCollapsed);
    publish([&](DeviceState& s) { s.groups = next; });
    // The stored list could not be read, and a write now would replace it unseen. The change lives
    // in the state until retryStorage() joins the two.
    if (state().storageError) {
        m_groupsUnsaved = true;
        m_groupListChanged = true;
        if (recentCollapsed) m_recentCollapsedChanged = true;
        co_return;
    }
    QPointer self(this);
    try {
        auto store = this->store();
        auto writing = store->writeSealed(kChatGroupsFile, next.toJson());
        co_await std::move(writing);
    } catch (...) {
        // m_groupListChanged is left alone here: the list was complete, so a retry takes it as a
        // whole. The exception still reaches the caller.
        if (self) m_groupsUnsaved = true;
        throw;
    }
    if (self) m_groupsUnsaved = false;
}

// ---- Memory ----

QCoro::Task<> DeviceController::memoryReady() {
    // Set even after a failed load, so that memory calls do not hang; saveMemory() then finds
    // m_memoryBlocked and only notes the change.
    if (m_memoryReady) co_return;
    auto loaded = m_memoryLoaded.future();
    co_await std::move(loaded);
}

// Loads the memory and decides whether it may be written. It runs again on a retry, so it works
// out m_memoryBlocked afresh and reports a failed load through that flag instead of an exception.
QCoro::Task<> DeviceController::loadMemory() {
    QPointer self(this);
    try {
        auto store = this->store();
        // Without a fixed view there is no telling which memory is ours.
        if (!store->viewFixed()) throw StateError(QStringLiteral("storage: view not fixed"));
        auto reading = store->readSealedJson(kMemoryFile);
        const std::optional<Json> value = co_await std::move(reading);
        if (!self) co_return;
        m_memoryBlocked = false;
        MemoryNotice notice = MemoryNotice::none;
        if (!value) {
            const QString path = store->contentPath(kMemoryFile);
            if (QFileInfo(path).exists()) {
                if (!state().storageError) {
                    const QString aside =
                        path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
                    try {
                        // Moved aside under a time-stamped name, the old file survives and its
                        // usual name is free for new saves.
                        renameFile(path, aside);
                        notice = MemoryNotice::keptUnreadable;
                    } catch (const FileSystemError&) {
                        // The unreadable file is still in its place, and a save would overwrite
                        // it.
                        m_memoryBlocked = true;
                        notice = MemoryNotice::renameFailed;
                    }
                } else {
                    // The key itself may be the trouble: leave the file alone.
                    m_memoryBlocked = true;
                    notice = MemoryNotice::notSaved;
                }
            }
        }
        const ParsedMemory parsed = parseMemory(value.value_or(Json()));
        if (!m_disposed) {
            publish([&](DeviceState& s) {
                s.memories = parsed.items;
                s.memoryOn = parsed.on;
                s.memoryNotice = notice;
            });
        }
    } catch (const std::exception& error) {
        if (!self) co_return;
        qWarning("chat: loading the memory failed: %s", error.what());
        m_memoryBlocked = true;
    }
    if (!self) co_return;
    // Only the first load completes the wait; a retry must not complete it twice.
    if (!m_memoryReady) {
        m_memoryReady = true;
        m_memoryLoaded.complete();
    }
}

// onTouched marks a deliberate change of the switch; callers that change only items pass its
// present value along.
QCoro::Task<> DeviceController::saveMemory(std::vector<MemoryItem> items, bool on, bool onTouched) {
    QPointer self(this);
    publish([&](DeviceState& s) {
        s.memories = items;
        s.memoryOn = on;
    });
    // Noted but not written. m_memoryItemsChanged records that the list was edited without knowing
    // the stored one, so settleMemory() has to join the two.
    if (m_memoryBlocked) {
        m_memoryUnsaved = true;
        m_memoryItemsChanged = true;
        if (onTouched) m_memoryOnChanged = true;
        if (state().memoryNotice != MemoryNotice::renameFailed) {
            publish([](DeviceState& s) { s.memoryNotice = MemoryNotice::notSaved; });
        }
        co_return;
    }
    auto writing = writeMemory(on, items);
    const bool saved = co_await std::move(writing);
    if (!self) co_return;
    // A failed write sets this flag alone: the list in the state was complete, so settleMemory()
    // may store it whole.
    m_memoryUnsaved = !saved;
    if (!saved && !m_disposed) publish([](DeviceState& s) { s.memoryNotice = MemoryNotice::notSaved; });
}

QCoro::Task<bool> DeviceController::writeMemory(bool on, std::vector<MemoryItem> items) {
    try {
        auto store = this->store();
        auto writing = store->writeSealed(kMemoryFile, memoryJson(on, items));
        co_await std::move(writing);
    } catch (const std::exception& error) {
        qWarning("chat: saving the memory failed: %s", error.what());
        co_return false;
    }
    co_return true;
}

// Runs after loadMemory() has replaced the state; the arguments are the memory from before.
// Without unsaved changes the loaded memory stands.
QCoro::Task<> DeviceController::settleMemory(std::vector<MemoryItem> itemsBefore, bool onBefore) {
    if (!m_memoryUnsaved || m_disposed) co_return;
    // Still not writable, so the unsaved memory goes back into the state and the flags stay for
    // the next retry.
    if (m_memoryBlocked) {
        publish([&](DeviceState& s) {
            s.memories = itemsBefore;
            s.memoryOn = onBefore;
        });
        co_return;
    }
    std::vector<MemoryItem> items = itemsBefore;
    bool on = onBefore;
    if (m_memoryItemsChanged) {
        // Joins loaded and unsaved items by id: loaded a, b and unsaved b, c give a, b, c. An
        // unsaved item that memoryFits() turns down is left out.
        items = state().memories;
        for (const MemoryItem& item : itemsBefore) {
            const bool known =
                std::any_of(items.begin(), items.end(), [&](const MemoryItem& i) { return i.id == item.id; });
            if (!known && memoryFits(items, item.text)) items.push_back(item);
        }
        // The switch from before counts only if it was set on purpose; otherwise the loaded one
        // wins.
        on = m_memoryOnChanged ? onBefore : state().memoryOn;
    }
    publish([&](DeviceState& s) {
        s.memories = items;
        s.memoryOn = on;
    });
    QPointer self(this);
    auto writing = writeMemory(on, items);
    const bool saved = co_await std::move(writing);
    if (!self) co_return;
    if (saved) {
        m_memoryUnsaved = false;
        m_memoryItemsChanged = false;
        m_memoryOnChanged = false;
    } else if (!m_disposed) {
        publish([](DeviceState& s) { s.memoryNotice = MemoryNotice::notSaved; });
    }
}

// True means the item was taken into the memory, not that it reached the disk; a failed save shows
// in memoryNotice.
QCoro::Task<bool> DeviceController::addMemory(QString text) {
    QPointer self(this);
    auto waiting = memoryReady();
    co_await std::move(waiting);
    if (!self) co_return false;
    if (!memoryFits(state().memories, text)) co_return false;
    std::vector<MemoryItem> items = state().memories;
    MemoryItem item;
    item.id = MemoryItem::newId();
    item.text = text.trimmed();
    item.at = ChatTime(QDateTime::currentDateTime());
    items.push_back(std::move(item));
    auto saving = saveMemory(std::move(items), state().memoryOn);
    co_await std::move(saving);
    co_return true;
}

QCoro::Task<bool> DeviceController::updateMemory(QString id, QString text) {
    QPointer self(this);
    auto waiting = memoryReady();
    co_await std::move(waiting);
    if (!self) co_return false;
    if (!memoryFits(state().memories, text, id)) co_return false;
    std::vector<MemoryItem> items = state().memories;
    for (MemoryItem& item : items) {
        if (item.id != id) continue;
        item.text = text.trimmed();
        item.at = ChatTime(QDateTime::currentDateTime());
    }
    auto saving = saveMemory(std::move(items), state().memoryOn);
    co_await std::move(saving);
    co_return true;
}

QCoro::Task<> DeviceController::deleteMemory(QString id) {
    QPointer self(this);
    auto waiting = memoryReady();
    co_await std::move(waiting);
    if (!self) co_return;
    std::vector<MemoryItem> items;
    for (const MemoryItem& item : state().memories) {
        if (item.id != id) items.push_back(item);
    }
    auto saving = saveMemory(std::move(items), state().memoryOn);
    co_await std::move(saving);
}

QCoro::Task<> DeviceController::clearMemory() {
    QPointer self(this);
    auto waiting = memoryReady();
    co_await std::move(waiting);
    if (!self) co_return;
    auto saving = saveMemory({}, state().memoryOn);
    co_await std::move(saving);
}

QCoro::Task<> DeviceController::setMemoryOn(bool on) {
    QPointer self(this);
    auto waiting = memoryReady();
    co_await std::move(waiting);
    if (!self) co_return;
    // The last argument makes settleMemory() prefer this switch to the stored one after a blocked
    // save.
    auto saving = saveMemory(state().memories, on, true);
    co_await std::move(saving);
}

QCoro::Task<> DeviceController::retryMemory() {
    QPointer self(this);
    auto waiting = memoryReady();
    co_await std::move(waiting);
    if (!self) co_return;
    // Copied first, because loadMemory() publishes what the disk holds over them.
    const std::vector<MemoryItem> items = state().memories;
    const bool on = state().memoryOn;
    auto loading = loadMemory();
    co_await std::move(loading);
    if (!self) co_return;
    auto settling = settleMemory(items, on);
    co_await std::move(settling);
}

// Takes the place of a stored pairing for flavours that run locally; the fixed time keeps the link
// the same at each start.
HostLink DeviceController::localLink() {
    HostLink link;
    link.address = QStringLiteral("local");
    link.pairedAt = ChatTime(QDateTime(QDate(2026, 11, 2), QTime(0, 0), Qt::UTC));
    return link;
}

// Returns without waiting for the load; state().loaded tells when it has ended. The connection
// already exists by then, so callers may use it at once.
std::shared_ptr<DeviceController> makeDeviceController(AppScope& scope) {
    auto controller = std::make_shared<DeviceController>(scope);
    // After construction, so that a flavour's overrides take part.
    controller->build();
    return controller;
}

}  // namespace vorblen
