// The controller's operations on what one conversation may use (sampling settings, switches,
// folders, skills, approval mode), the queries that combine a conversation with its project and
// the skill library, the host's shared prompts, and the local and shared skill libraries.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <utility>

#include "app/chat/chat_tool_kit.h"
#include "app/chat/device_controller.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

using ConversationEdit = std::function<std::optional<Conversation>(const Conversation&)>;

// Applies the edit to the conversation with that id (a new one when none is given) and answers
// the id.
QCoro::Task<QString> editConversation(QPointer<DeviceController> controller, std::optional<QString> id,
                                      ConversationEdit edit) {
    // The coroutine holds `controller`, `id` and `edit` by value, since it can outlive the
    // statement that called it. An id that no conversation has matches nothing below: the edit
    // does not run and the id is still answered.
    QString target;
    if (id) {
        target = *id;
    } else {
        auto making = controller->newConversation();
        target = co_await std::move(making);
        // The controller may be gone once the wait ends, and the QPointer then reads null. The new
        // conversation's id is answered without the edit.
        if (!controller) co_return target;
    }
    auto updating =
        controller->updateConversations([target, edit](const Conversation& c) -> std::optional<Conversation> {
            if (c.id != target) return std::nullopt;
            return edit(c);
        });
    co_await std::move(updating);
    co_return target;
}

// Without every entry equal to `entry` when one is there, else with it appended.
QStringList toggledEntry(QStringList list, const QString& entry) {
    // Both branches depend on the list as it stands now. With "web", the list web, x, web becomes
    // x, and the next toggle makes it x, web: an entry that comes back goes to the end, not to its
    // old place.
    if (list.contains(entry)) {
        list.removeAll(entry);
    } else {
        list.push_back(entry);
    }
    return list;
}

// Lexical, so that no link on the way is followed: an absolute path without "." and "..".
QString plainAbsolutePath(const QString& path) {
    // A relative path is taken from the process's current directory. Cleaning turns
    // "/s/../o/climb" into "/o/climb", so the parent test in directlyInsideFolder sees where the
    // path really leads by name.
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

// A name of its own inside the folder: not a path further down, not one that climbs out.
bool directlyInsideFolder(const QString& path, const QString& folder) {
    const QString entry = plainAbsolutePath(path);
    const qsizetype slash = entry.lastIndexOf(QLatin1Char('/'));
    // After cleaning, a slash at the very end is left only on the root "/", which has no name of
    // its own to stand inside a folder.
    if (slash < 0 || slash == entry.size() - 1) return false;
    // For "/notes" the slash is at 0 and left(0) would be empty, while the root folder cleans to
    // "/"; the two have to be spelled alike to compare equal. For "/s/group/deep" the parent is
    // "/s/group", which is not "/s".
    const QString parent = slash == 0 ? QStringLiteral("/") : entry.left(slash);
    return parent == plainAbsolutePath(folder);
}

}  // namespace

// ---- Settings and switches of one conversation ----

QCoro::Task<> DeviceController::setSettings(QString id, SamplingSettings settings) {
    // Each sampling field can be left out, which keeps the conversation's value, or given as none,
    // which clears it; withSettings sorts that out. The fields go over one by one because
    // ConversationSettings is a different type.
    auto updating = updateConversations([id, settings](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        ConversationSettings change;
        change.temperature = settings.temperature;
        change.maxTokens = settings.maxTokens;
        change.thinking = settings.thinking;
        Conversation next = c.withSettings(change);
        // The limit is applied to the merged result, so 3.5 is kept as 2.0 and -1.0 as 0.0, and a
        // cleared temperature stays cleared. The token limit gets no such bound here.
        if (next.temperature) next.temperature = std::clamp(*next.temperature, 0.0, 2.0);
        return next;
    });
    co_await std::move(updating);
}

// The new value is worked out inside the edit, from the conversation as it is when the update
// runs, so a wait for a new conversation cannot leave it acting on an older reading.
QCoro::Task<QString> DeviceController::toggleWeb(std::optional<QString> id) {
    return editConversation(this, std::move(id), [](const Conversation& c) { return c.withWeb(!c.web); });
}

QCoro::Task<QString> DeviceController::toggleTerminal(std::optional<QString> id) {
    return editConversation(this, std::move(id), [](const Conversation& c) { return c.withTerminal(!c.terminal); });
}

QCoro::Task<QString> DeviceController::toggleMcp(std::optional<QString> id, QString serverId) {
    return editConversation(this, std::move(id),
                            [serverId](const Conversation& c) { return c.withMcp(toggledEntry(c.mcp, serverId)); });
}

// The key is what Skill::key() gives, such as "notes" for a local skill or "host:style" for the
// host's. It is not checked against the libraries; skillsOf passes over a key that names nothing
// available.
QCoro::Task<QString> DeviceController::toggleSkill(std::optional<QString> id, QString key) {
    return editConversation(this, std::move(id),
                            [key](const Conversation& c) { return c.withSkills(toggledEntry(c.skills, key)); });
}

QCoro::Task<QString> DeviceController::addFolder(std::optional<QString> id, QString path) {
    return editConversation(this, std::move(id), [path](const Conversation& c) -> std::optional<Conversation> {
        // Returning nullopt means no change, and so no write to the store. Paths are compared as
        // text, so two spellings of one folder count as two.
        if (c.folders.contains(path)) return std::nullopt;
        return c.withFolders(c.folders + QStringList{path});
    });
}

QCoro::Task<> DeviceController::removeFolder(QString id, QString path) {
    auto updating = updateConversations([id, path](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id || !c.folders.contains(path)) return std::nullopt;
        QStringList folders = c.folders;
        folders.removeAll(path);
        return c.withFolders(folders);
    });
    co_await std::move(updating);
}

// The mode is kept in the state's approvalModes and not in the Conversation, so this can't go
// through editConversation. It is not stored with the conversation and is back at its default
// after a restart.
QCoro::Task<QString> DeviceController::setApprovalMode(std::optional<QString> id, ToolApprovalMode mode) {
    QPointer self(this);
    QString target;
    if (id) {
        target = *id;
    } else {
        auto making = newConversation();
        target = co_await std::move(making);
        if (!self) co_return target;
    }
    publish([&](DeviceState& s) { s.approvalModes[target] = mode; });
    co_return target;
}

// ---- Queries ----

std::optional<ChatGroup> DeviceController::projectOf(const Conversation& conversation) const {
    // A conversation refers to its project by name, so the first group of that name is taken. A
    // name that no group bears gives nullopt, as if the conversation had no project.
    if (!conversation.group) return std::nullopt;
    for (const ChatGroup& group : state().groups.groups) {
        if (group.name == *conversation.group) return group;
    }
    return std::nullopt;
}

QStringList DeviceController::foldersOf(const Conversation& conversation) const {
    QStringList folders;
    // The project's folders go in first, so that a path held by both keeps the project's place: A,
    // B from the project and B, C from the conversation give A, B, C.
    if (const auto project = projectOf(conversation)) folders = project->folders;
    folders += conversation.folders;
    folders.removeDuplicates();  // keeps each path's first place
    return folders;
}

std::vector<Skill> DeviceController::skillsOf(const Conversation& conversation) const {
    const std::vector<Skill> available = state().availableSkills();
    std::vector<Skill> named;
    // The order is that of the conversation's keys, not of the library. A key without an available
    // skill is skipped but stays in the conversation, so the skill is back as soon as it is
    // enabled again.
    for (const QString& key : conversation.skills) {
        const auto found =
            std::find_if(available.begin(), available.end(), [&key](const Skill& s) { return s.key() == key; });
        if (found != available.end()) named.push_back(*found);
    }
    return named;
}

// ---- Shared prompts ----

QCoro::Task<> DeviceController::loadPrompts() {
    QPointer self(this);
    auto calling = call(QStringLiteral("prompts.list"), std::string("{}"));
    const std::optional<ChatAnswer> answer = co_await std::move(calling);
    // Without an answer the earlier list and promptsLoaded stay as they were. The self test has to
    // come first, because m_disposed is a member of the controller.
    if (!self || m_disposed || !answer) co_return;
    // Whatever the status: an error reply lists nothing.
    QList<SharedPrompt> prompts = parsePromptList(Json::parse(answer->text, nullptr, false));
    publish([&prompts](DeviceState& s) {
        s.prompts = std::move(prompts);
        s.promptsLoaded = true;
    });
}

namespace {

// A prompt change (the connection never sends one twice); true when the host took it and the
// list was read again.
QCoro::Task<bool> changePrompt(QPointer<DeviceController> controller, HostConnection* connection, QString method,
                               Json body) {
    auto calling = connection->call(std::move(method), body.dump());
    const std::optional<ChatAnswer> answer = co_await std::move(calling);
    // Any status but 200 counts as refused and ends here, so the prompts shown stay untouched by a
    // change the host did not make.
    if (!controller || !answer || answer->status != 200) co_return false;
    // The list is read again before true is answered, so a caller that sees true normally finds
    // the change in the state already. loadPrompts reports no result, so the answer doesn't depend
    // on how the listing went.
    auto listing = controller->loadPrompts();
    co_await std::move(listing);
    co_return true;
}

}  // namespace

QCoro::Task<bool> DeviceController::savePrompt(PromptDraft prompt) {
    Json body = Json::object();
    // The id is sent only for an edit. A new prompt goes out without the key rather than with an
    // empty one.
    if (prompt.id) body["id"] = prompt.id->toStdString();
    body["name"] = prompt.name.toStdString();
    body["description"] = prompt.description.toStdString();
    body["system"] = prompt.system.toStdString();
    return changePrompt(this, &connection(), QStringLiteral("prompts.put"), std::move(body));
}

QCoro::Task<bool> DeviceController::deletePrompt(QString id) {
    Json body = {{"id", id.toStdString()}};
    return changePrompt(this, &connection(), QStringLiteral("prompts.delete"), std::move(body));
}

QCoro::Task<bool> DeviceController::restorePrompt(QString id) {
    Json body = {{"id", id.toStdString()}};
    return changePrompt(this, &connection(), QStringLiteral("prompts.restore"), std::move(body));
}

// ---- The host's shared skills ----

QCoro::Task<> DeviceController::loadHostSkills() {
    if (runsLocally() || !state().link) co_return;
    QPointer self(this);
    // A copy, because the link in the state may be replaced during the wait; the reply is
    // published only if the connection still has this same pairing.
    const HostLink noted = *state().link;
    auto calling = call(QStringLiteral("skills.list"), std::string("{}"));
    const std::optional<ChatAnswer> answer = co_await std::move(calling);
    if (!self || m_disposed || !answer) co_return;
    if (!connection().samePairing(noted)) co_return;  // another host's, or none's
    std::vector<Skill> skills;
    const Json decoded = Json::parse(answer->text, nullptr, false);
    const Json& list = jsonMember(decoded, "skills");
    // The status is not looked at. A reply without a list of skills leaves the vector empty, and
    // publishing it clears the host skills shown before. A single element that fromShared refuses
    // is left out and the rest is kept.
    if (list.is_array()) {
        for (const Json& element : list) {
            if (auto skill = Skill::fromShared(element)) skills.push_back(std::move(*skill));
        }
    }
    publish([&skills](DeviceState& s) { s.hostSkills = std::move(skills); });
}

// ---- The local skill library ----

QCoro::Task<> DeviceController::reloadSkills() {
    QPointer self(this);
    const ChatToolKit& kit = m_scope.read(chatToolKitProvider);
    auto loading = kit.loadSkillLibrary();
    std::vector<Skill> skills = co_await std::move(loading);
    if (!self || m_disposed) co_return;
    publish([&skills](DeviceState& s) { s.skills = std::move(skills); });
}

QCoro::Task<> DeviceController::setSkillOn(QString id, bool on) {
    QPointer self(this);
    const ChatToolKit& kit = m_scope.read(chatToolKitProvider);
    auto setting = kit.setSkillEnabled(std::move(id), on);
    co_await std::move(setting);
    // The list is read again from the library rather than changed in the state, so it shows what
    // the tool kit holds. If the tool kit throws, the exception leaves at the wait above and
    // nothing is reloaded.
    if (!self) co_return;
    auto reloading = reloadSkills();
    co_await std::move(reloading);
}

QCoro::Task<Skill> DeviceController::importSkill(SkillSource source) {
    QPointer self(this);
    const ChatToolKit& kit = m_scope.read(chatToolKitProvider);
    std::optional<QCoro::Task<Skill>> importing;
    // A folder wins when both sources are given. With neither, the error reaches the caller
    // through the task before the tool kit is asked for anything.
    if (source.folder) {
        importing.emplace(kit.importSkillFolder(*source.folder));
    } else if (source.zip) {
        importing.emplace(kit.importSkillZip(*source.zip));
    } else {
        throw ArgumentError(QStringLiteral("no skill folder or package"));
    }
    Skill imported = co_await std::move(*importing);
    // The import is done by now, so the skill is answered even when the controller is gone; only
    // the reload is dropped. A failed import has thrown at the wait and doesn't come this far.
    if (!self) co_return imported;
    auto reloading = reloadSkills();
    co_await std::move(reloading);
    co_return imported;
}

QCoro::Task<> DeviceController::deleteSkill(QString id) {
    QPointer self(this);
    const auto& skills = state().skills;
    const auto found = std::find_if(skills.begin(), skills.end(), [&id](const Skill& s) { return s.id == id; });
    // An unknown id, a host skill (those are in hostSkills, not here) or a skill without a folder
    // ends quietly, with no reload.
    if (found == skills.end() || !found->installedPath) co_return;
    // Copied out before the first wait, as `found` points into the state's list, which may be
    // replaced meanwhile.
    const QString path = *found->installedPath;
    const QFileInfo entry(path);
    // isDir() follows a link, so the link is asked about first: one whose target is missing can
    // still be removed.
    if (!entry.isSymLink() && !entry.isDir()) co_return;  // no folder on disk

    const ChatToolKit& kit = m_scope.read(chatToolKitProvider);
    auto locating = kit.skillsFolder();
    const QString folder = co_await std::move(locating);
    if (!self) co_return;
    // The library names its skills' folders; one that lies elsewhere is not the library's to delete.
    if (!directlyInsideFolder(path, folder)) throw StateError(QStringLiteral("skill outside the skills folder"));
    // A link goes as itself: whatever it points to stays. What cannot be removed stays listed.
    removeTree(path);
    auto reloading = reloadSkills();
    co_await std::move(reloading);
}

}  // namespace vorblen
