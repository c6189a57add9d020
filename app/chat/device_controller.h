// The device chat controller: the conversations, groups, memory and settings of one chat folder,
// kept sealed through a ChatStore, and the state record the chat screens render. Flavours (the
// host's own chat, an external API source) derive from it and override the hooks below.
//
// Start-up is begun by build(), which the provider calls after construction, so that a
// flavour's overrides are in place; loaded turns true once, whether loading worked or not.
// Operations publish their new state before they await their writes, so the screens see a
// change at once; the writes' errors reach the caller (memory changes excepted: they show a
// notice instead). The controller learns of a change of the vault's view only by being rebuilt;
// until then its store refuses to read or write under the new view.
//
// Main thread only. Not ours: the scope's services; the store may outlive us while a write ends.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/chat_request.h"
#include "app/chat/chat_store.h"
#include "app/chat/chat_tool_kit.h"
#include "app/chat/device_state.h"
#include "app/chat/host_connection.h"
#include "app/chat/token_budget.h"
#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/timer_seam.h"
#include "app/core/device_proxy_link.h"
#include "app/core/field_change.h"
#include "app/core/host_answer.h"
#include "app/core/json_value.h"
#include "app/core/notifier.h"
#include "app/core/shared_prompt.h"

namespace vorblen {

class ConfigCipher;
class KeyVault;
class SecretStore;

// The device's view of the host's unlock state.
struct HostKeyStatus {
    bool supported = false;          // the host answered the status call
    std::optional<QString> waiting;  // "enroll" or "unlock": what the host waits for from us
    bool locked = false;
    bool operator==(const HostKeyStatus&) const = default;
};

// What the controller reports of its chat streams, for tools that time them: each opening, and
// each item read (a final one, a queue position, or the characters of its deltas).
struct ChatTraceEvent {
    bool open = false;
    bool done = false;
    std::optional<uint32_t> queued;
    qsizetype chars = 0;
};
using ChatTrace = std::function<void(const ChatTraceEvent&)>;
// None by default.
inline const Provider<ChatTrace> chatTraceProvider{"chatTrace",
                                                   [](AppScope&) { return std::make_shared<ChatTrace>(); }};

// What a flavour's extra tools may change while they are gathered: the request's steps (shown
// in the live reply) and the names taken so far.
struct ToolGathering {
    QString conversationId;
    std::vector<ToolStep> steps;
    QSet<QString> taken;
};

// The named arguments of DeviceController::send.
struct SendOptions {
    std::vector<AttachedFile> files = {};
    QStringList images = {};  // base64 JPEG
    std::optional<QString> mode = {};
    std::vector<WebSource> sources = {};
};

// The named arguments of DeviceController::newConversation.
struct NewConversation {
    std::optional<SharedPrompt> prompt = {};
    std::optional<QString> system = {};
    bool temporary = false;
};

class DeviceController : public Notifier<DeviceState> {
public:
    explicit DeviceController(AppScope& scope, QObject* parent = nullptr);
    ~DeviceController() override;

    // Begins start-up without waiting; once per controller.
    void build();
    // Ends what the controller runs in the background; called by the destructor. A flavour that
    // runs more of its own ends it too and calls this.
    virtual void dispose();

    // The fixed link of the flavours that run in this process; never stored.
    static HostLink localLink();

    // The link to the paired host (see HostConnection); each fails with StateError before build().
    QCoro::Task<> connect();
    QCoro::Task<> resume();
    QCoro::Task<> refreshInfo();
    std::optional<uint32_t> latencyMs();
    std::optional<int> encryptionLayers();
    std::optional<QString> connectedAddress();

    // Pairing. None means paired; a secret-store failure is thrown, not classified.
    QCoro::Task<std::optional<LinkProblem>> pair(QString address, QString code, QString deviceName);
    // True when the new address was taken.
    QCoro::Task<bool> updateAddress(QString address);
    // Forgets the pairing (the host is not told); the identity and unlock secrets stay.
    QCoro::Task<> unpair();

    // Host keys: this device as an unlock key of its host. In the decoy view the host counts as
    // one that does not take part and is never asked. Secret-store failures are thrown.
    // None when the host did not answer.
    QCoro::Task<std::optional<HostKeyStatus>> hostKeyStatus();
    QCoro::Task<bool> enrollAsHostKey();
    QCoro::Task<bool> grantHostUnlock();
    static QString hostKeySecretName(const QString& hostKeyHex);

    // Set by each read of the conversations.
    bool inDecoyView() const;
    // Reads the stored content again after a storage error; never throws.
    QCoro::Task<> retryStorage();
    // Sets the setting, then saves "settings.json"; a failed save reaches the caller.
    QCoro::Task<> setLiveText(bool on);
    QCoro::Task<> setWebAccess(bool on);
    // A sealed file of the content root: none when missing, plain, foreign or broken.
    QCoro::Task<std::optional<Json>> readSealedJson(QString name);
    QCoro::Task<> writeSealedJson(QString name, Json value);

    // Conversations and groups.
    QCoro::Task<QString> newConversation(NewConversation options = NewConversation());
    DeviceState select(std::optional<QString> id);
    QCoro::Task<std::optional<QString>> forkConversation(QString id, std::optional<int> keep = std::nullopt);
    QCoro::Task<> renameConversation(QString id, QString title);
    QCoro::Task<> deleteConversation(QString id);
    // False, and nothing changed, while a conversation is sending.
    QCoro::Task<bool> deleteAllConversations();
    QCoro::Task<> moveToGroup(QString id, std::optional<QString> group);
    QCoro::Task<std::optional<QString>> createGroup(QString name);
    QCoro::Task<bool> renameGroup(QString oldName, QString newName);
    static std::optional<QString> cleanGroupName(const QString& text);
    QCoro::Task<> deleteGroup(QString name);
    // With none, the section of conversations without a group.
    QCoro::Task<> toggleGroup(std::optional<QString> name);
    QCoro::Task<> setSystem(QString id, QString text);
    QCoro::Task<> setProject(QString group, QStringList folders, QString instructions);

    // Memory; each waits for the first memory load.
    QCoro::Task<bool> addMemory(QString text);
    QCoro::Task<bool> updateMemory(QString id, QString text);
    QCoro::Task<> deleteMemory(QString id);
    QCoro::Task<> clearMemory();
    QCoro::Task<> setMemoryOn(bool on);
    QCoro::Task<> retryMemory();
    // Completes once the first memory load has ended, well or not.
    QCoro::Task<> memoryReady();

    // Used by the sending, settings and tool parts of the controller.
    // Writes nothing for a temporary conversation.
    QCoro::Task<> saveConversation(Conversation conversation);
    // Publishes the copies the function gives back (none: unchanged), then saves each in order.
    QCoro::Task<> updateConversations(std::function<std::optional<Conversation>(const Conversation&)> update);
    // The list without its temporary conversations, except the one with that id.
    std::vector<Conversation> withoutTemporary(const std::optional<QString>& id) const;
    // Publishes the groups, then writes them (only marks them while storage is in error).
    QCoro::Task<> setGroups(std::vector<ChatGroup> groups, std::optional<bool> recentCollapsed = std::nullopt);

    // ---- Conversation settings, prompts and skills ----
    // An operation taking an id or none makes a new conversation first when given none and
    // answers the id it worked on. An id naming no conversation changes nothing.

    // The sampling settings of setSettings: a field not given stays, std::nullopt clears it.
    struct SamplingSettings {
        Change<double> temperature = {};  // clamped to 0..2
        Change<int> maxTokens = {};       // stored as given; requests drop values outside 1..65536
        Change<bool> thinking = {};
    };
    // The named arguments of importSkill: a folder, else the bytes of a ZIP package.
    struct SkillSource {
        std::optional<QString> folder = {};
        std::optional<QByteArray> zip = {};
    };

    QCoro::Task<> setSettings(QString id, SamplingSettings settings);
    QCoro::Task<QString> toggleWeb(std::optional<QString> id);
    QCoro::Task<QString> toggleTerminal(std::optional<QString> id);
    QCoro::Task<QString> toggleMcp(std::optional<QString> id, QString serverId);
    QCoro::Task<QString> toggleSkill(std::optional<QString> id, QString key);
    QCoro::Task<QString> addFolder(std::optional<QString> id, QString path);
    QCoro::Task<> removeFolder(QString id, QString path);
    // Only in the state: every conversation is back in manual mode after a restart.
    QCoro::Task<QString> setApprovalMode(std::optional<QString> id, ToolApprovalMode mode);

    // The group the conversation names, when it exists.
    std::optional<ChatGroup> projectOf(const Conversation& conversation) const;
    // The project's folders, then the conversation's own, each path once.
    QStringList foldersOf(const Conversation& conversation) const;
    // The available skills the conversation names, in its order; missing or disabled ones left out.
    std::vector<Skill> skillsOf(const Conversation& conversation) const;

    // A shared prompt as savePrompt sends it: without an id the host adds a new one.
    struct PromptDraft {
        std::optional<QString> id = {};
        QString name;
        QString description;
        QString system;
    };
    // The host's shared prompts. The device keeps no copy of its own: every change is made on the
    // host, then the list is read again. A change is never sent twice: when the link fails under
    // it, the host may have acted, and the answer is false.
    QCoro::Task<> loadPrompts();
    // True once the host took the change and the new list has arrived.
    QCoro::Task<bool> savePrompt(PromptDraft prompt);
    QCoro::Task<bool> deletePrompt(QString id);
    QCoro::Task<bool> restorePrompt(QString id);
    // The paired host's shared skills; nothing for the flavours that run locally, and a reply
    // that comes after the pairing changed is dropped.
    QCoro::Task<> loadHostSkills();

    // The local skill library; its errors reach the caller.
    QCoro::Task<> reloadSkills();
    QCoro::Task<> setSkillOn(QString id, bool on);
    // An import failure reaches the caller and nothing is reloaded.
    QCoro::Task<Skill> importSkill(SkillSource source);
    // Removes the skill's folder when it lies directly inside the skills folder, never
    // following a link; a file-system failure is ignored.
    QCoro::Task<> deleteSkill(QString id);

    // ---- Sending and streaming ----
    // Each entry point checks `sending` and takes the id in one step, before any wait; a
    // conversation already sending ignores them. A failed request records its problem in
    // `failed` and `problem`; nothing of it is saved, the question stays for retry.

    // Appends the user message and asks; blank text without images or files does nothing.
    QCoro::Task<> send(QString id, QString text, SendOptions options = SendOptions());
    // Drops a last reply and asks again for the question before it.
    QCoro::Task<> regenerate(QString id);
    // Asks again for the last message, when it is the user's, changing nothing.
    QCoro::Task<> retry(QString id);
    // Keeps the messages before the index and asks with the message there rewritten.
    QCoro::Task<> editAndResend(QString id, int index, QString text);
    // The web sources the research, search and web commands attach; WebFailure "Web access is
    // off" when it is off (or goes off meanwhile).
    QCoro::Task<std::vector<WebSource>> gatherSources(QString mode, QString question, std::optional<QString> url);
    // The model's search queries for the question; none when it need not or cannot be asked.
    // Never fails; the whole ask is given 20 s.
    QCoro::Task<std::optional<QStringList>> writeSearchQueries(QString question);
    // The user's compaction, keeping the last two messages.
    QCoro::Task<CompactOutcome> compact(QString id, std::optional<QString> focus = std::nullopt);
    // The estimated prompt of a send against its budget; above 1 when it does not fit.
    double contextUsage(const Conversation& conversation);

    // ---- Tools and approvals ----
    // The request's own tools: the folder tools of its folders and its project's, the skill tools
    // of every available skill, and the web tools when web access is on and the conversation has
    // its web switch on or asks in research mode; over that web session, or a new empty one.
    std::vector<ChatTool> toolsFor(const Conversation& conversation, std::shared_ptr<WebSession> web = nullptr);
    // The paired host's shared library: its client over a reconnecting channel and what it said
    // of itself; kept 60 s. None for the flavours that run locally, in the decoy view, unpaired,
    // before the host said it shares one, or when asking took over 5 s.
    struct LibraryAccess {
        std::shared_ptr<LibraryClient> client;
        LibraryInfo info;
    };
    QCoro::Task<std::optional<LibraryAccess>> libraryFor();
    // What a tool calls before a run that needs consent: once at once for a conversation in auto
    // mode when the call carries no risk, else the user's choice.
    QCoro::Task<ApprovalChoice> approveToolCall(ToolApproval approval);
    // Always asks the user: one pending approval for the whole controller, shown in `approval`
    // with its number in `approvalNumber`; a newer one denies it, and so does the controller's end.
    QCoro::Task<ApprovalChoice> requestApproval(ToolApproval approval);
    // The user's answer to the approval with that number; a number no longer pending does nothing.
    void answerApproval(ApprovalChoice choice, int number);

    // ---- Forwarding and host actions ----
    // A local program's chat body sent to the host: at most two tries, never a second once output
    // reached the caller; a link problem answers 403 (rejected) or 502 with an error body, never
    // an error. A cancel ends the stream and the forward at once (the host finishes the answer
    // all the same: the link has no cancel).
    QCoro::Task<HostAnswer> forwardRaw(QString body, ChatDeltaSink onDelta = {},
                                       std::shared_ptr<ForwardCancel> cancel = nullptr);
    // Appends an image request to the conversation and asks the host for the image.
    QCoro::Task<> generateImage(QString id, QString prompt);
    // None when the host switched to the model.
    QCoro::Task<std::optional<LinkProblem>> switchModel(QString modelId, bool image);

protected:
    // The flavour's chat folder; by default the device's.
    virtual QString chatDirectory();
    // True for the flavours that run in this process: a fixed link, never "pairing.json".
    virtual bool runsLocally() const { return false; }
    // Runs at the end of start-up.
    virtual QCoro::Task<> afterReady();
    using ToolGathering = vorblen::ToolGathering;
    // Tools a flavour adds to a request; it adds their names to `taken` and returns no name taken
    // already. None in the base controller.
    virtual QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                          std::shared_ptr<ToolGathering> gathering);
    // For the flavours' tools: changes the state and announces it.
    void updateState(const std::function<void(DeviceState&)>& change) { publish(change); }

    // The channel of a flavour that runs locally; the base class has none.
    virtual std::shared_ptr<HostChannel> makeLocalChannel();

    AppScope& scope() { return m_scope; }
    bool disposed() const { return m_disposed; }
    // Where a file of the content root lies under the view the store fixed; StateError before
    // that (a start-up that could not have the content key never fixes one).
    QString contentPath(const QString& name) const;

    // Host calls for the other parts of the controller, through its connection.
    QCoro::Task<std::shared_ptr<HostChannel>> ensureConnection();
    // The answer, or none when the host could not be asked (the problem is then published).
    QCoro::Task<std::optional<ChatAnswer>> call(QString method, std::string body);
    QCoro::Task<ChatAnswer> callQuietly(HostLink link, QString method, std::string body);
    template <typename T>
    QCoro::Task<T> withReconnect(std::function<QCoro::Task<T>(std::shared_ptr<HostChannel>)> run) {
        return connection().withReconnect<T>(std::move(run));
    }
    template <typename T>
    QCoro::Task<T> holding(std::function<QCoro::Task<T>()> run) {
        return connection().holding<T>(std::move(run));
    }
    HostConnection& connection();
    // False once the pairing is no longer `link`'s (re-paired, unpaired, disposed).
    bool samePairing(const std::optional<HostLink>& link) const;
    // Drops the connection (what is returned) and publishes the new pairing with nothing of the
    // old host's.
    QCoro::Task<> changePairing(std::optional<HostLink> link);
    // The device's identity secret from the secret store; a new one when it is missing or
    // refused. Callers that come while one is read share its result.
    QCoro::Task<std::string> identity();

    // The request of the conversation as just stored, its id already in `sending`; ends it.
    QCoro::Task<> ask(Conversation conversation);
    // The image request of the conversation's last message, likewise.
    QCoro::Task<> draw(Conversation conversation);
    using DeltaHandler = ChatDeltaSink;
    // One chat on the channel: deltas only with a handler (the stream flag), queue positions to
    // onQueued; the final item's status and body. A final error, an end without a final item or a
    // cancel fails it.
    QCoro::Task<ChatAnswer> chatOnce(std::shared_ptr<HostChannel> channel, std::string body, DeltaHandler onDelta,
                                     std::function<void(int)> onQueued,
                                     std::shared_ptr<ForwardCancel> cancel = nullptr);
    // Puts the conversation first, replacing the one with its id.
    void replace(Conversation conversation);
    int budgetFor(const Conversation& conversation, const std::vector<ChatTool>& tools) const;

private:
    // One answer being asked for: its steps so far, its budget, and the live text not yet shown.
    struct Request {
        QString id;
        std::vector<ToolStep> steps;
        int budget = 0;
        QString content;
        QString reasoning;
        std::unique_ptr<SeamTimer> flushTimer;
        bool flushPending = false;
        std::optional<LinkProblem> problem;
    };
    // What the web tools and sources fail with while web access is off.
    static QString webAccessOff();
    // Marks the conversation sending, shows and saves it (a failed save ends the sending and is
    // thrown), then answers it.
    QCoro::Task<> saveAndAnswer(Conversation conversation);
    // Asks for its last question, or draws it when that is an image request.
    QCoro::Task<> answer(Conversation conversation);
    // Answers the pending approval, if any, with deny and forgets it.
    void denyPendingApproval();
    // False when the id is sending already; else it is from now on, and its failure is cleared.
    bool beginSending(const QString& id);
    // Removes the id from sending, live and queued, and records the problem.
    void endSending(const QString& id, std::optional<LinkProblem> problem);
    void showLive(const QString& id, LiveReply live);
    // Appends to the conversation the state holds now; false (nothing written) when it is gone.
    QCoro::Task<bool> appendReply(QString id, ChatMessage message);
    void flush(const std::shared_ptr<Request>& request);
    // The compaction of `_compact`: the conversation with its new summary, saved, or none when
    // nothing was done. Never fails.
    QCoro::Task<std::optional<Conversation>> compactConversation(Conversation conversation, int budget, int keep,
                                                                 std::optional<QString> focus,
                                                                 std::vector<ToolStep> steps);
    // The request body of a send without the tools and the id; with a budget, fitted to it.
    Json requestFor(const Conversation& conversation, std::optional<int> budget,
                    const std::vector<Excerpt>& excerpts) const;
    // The folder excerpts and the library's (within 5 s) for the last question, when it is the
    // last message; none of a lookup that failed.
    QCoro::Task<std::vector<Excerpt>> excerptsFor(Conversation conversation, std::optional<LibraryAccess> library);

    struct PendingApproval {
        int number = 0;
        Completer<ApprovalChoice> choice;
    };
    struct CachedLibrary {
        LibraryAccess access;
        std::chrono::steady_clock::time_point at;
    };
    // The request's tools in order: toolsFor, the flavour's, then the library's whose names are free.
    QCoro::Task<std::vector<ChatTool>> requestTools(Conversation conversation, std::shared_ptr<WebSession> web,
                                                    std::shared_ptr<Request> request,
                                                    std::optional<LibraryAccess> library);
    QCoro::Task<HostAnswer> forwardAttempts(std::string body, DeltaHandler onDelta,
                                            std::shared_ptr<ForwardCancel> cancel, std::shared_ptr<bool> reached);
    // One tool call of the loop: its result text for the model and its step.
    QCoro::Task<std::pair<QString, ToolStep>> runTool(std::vector<ChatTool> tools, ToolCall call,
                                                      std::shared_ptr<Request> request);

    struct StoredContent {
        std::vector<Conversation> conversations;
        ChatGroups groups;
        std::vector<Conversation> plain;  // read in plain or sealed format 1: to be sealed again
    };

    QCoro::Task<> init();
    QCoro::Task<> initStored();
    QCoro::Task<StoredContent> readConversations();
    QCoro::Task<> reseal(std::vector<Conversation> conversations);
    QCoro::Task<> saveSettings();
    // Creates the chat folder and writes "pairing.json".
    QCoro::Task<> writePairing(HostLink link);
    QCoro::Task<> loadSkills();
    std::shared_ptr<ChatStore> store();

    QCoro::Task<> loadMemory();
    QCoro::Task<> saveMemory(std::vector<MemoryItem> items, bool on, bool onTouched = false);
    // Writes the memory file; false (logged) when the write failed.
    QCoro::Task<bool> writeMemory(bool on, std::vector<MemoryItem> items);
    QCoro::Task<> settleMemory(std::vector<MemoryItem> itemsBefore, bool onBefore);
    void publish(const std::function<void(DeviceState&)>& change);

    AppScope& m_scope;
    std::shared_ptr<KeyVault> m_vault;
    std::shared_ptr<ConfigCipher> m_config;
    std::shared_ptr<SecretStore> m_secrets;
    std::unique_ptr<HostConnection> m_connection;  // made by build()
    std::optional<SharedCompleter<std::string>> m_pendingIdentity;
    uint64_t m_identityRound = 0;
    std::shared_ptr<ChatStore> m_store;  // made at the start of loading
    QString m_chatDir;
    bool m_built = false;
    bool m_disposed = false;

    // The group list in memory differs from the stored one.
    bool m_groupsUnsaved = false;
    bool m_groupListChanged = false;
    bool m_recentCollapsedChanged = false;

    TimerFactory m_timers;
    ChatTrace m_trace;
    // Message counts at the automatic compactions that changed nothing, per conversation.
    std::map<QString, int> m_compactAttempts;
    std::optional<PendingApproval> m_approval;
    int m_approvalCount = 0;
    std::optional<CachedLibrary> m_library;

    bool m_memoryReady = false;
    SharedCompleter<void> m_memoryLoaded;
    bool m_memoryBlocked = false;  // "memory.json" must not be written now
    bool m_memoryUnsaved = false;
    bool m_memoryItemsChanged = false;
    bool m_memoryOnChanged = false;
};

// Built and started by its provider.
std::shared_ptr<DeviceController> makeDeviceController(AppScope& scope);
inline const Provider<DeviceController> deviceControllerProvider{"deviceController", makeDeviceController};

}  // namespace vorblen
