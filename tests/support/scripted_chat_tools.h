// A ChatToolKit whose answers a test scripts: every tool list and action answers what the test
// put in the script and records what it was asked. The web actions call the access check first,
// as the real ones do. An action the script leaves empty fails like the default kit. Answers are
// copies: a task's co_return of a plain reference would move the script's value out. listFilesTool
// is a folder tool that really lists a folder, for a model that calls it. Main thread.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/chat_tool_kit.h"
#include "app/core/errors.h"

namespace vorblen {

struct ToolScript {
    // None: loading the library fails. A skill whose installed folder is gone from the disk is
    // left out, as a fresh read of the folder would.
    std::optional<std::vector<Skill>> skillLibrary;
    std::optional<QString> skillsFolder;
    // What an import installs (added to the library), or the reason it is refused.
    std::optional<Skill> importedSkill;
    std::optional<QString> importRefusal;
    std::vector<ChatTool> folderTools;
    std::vector<ChatTool> skillTools;
    std::vector<ChatTool> webTools;
    std::vector<ChatTool> libraryTools;
    std::map<QString, WebSource> pages;  // by address; another address fails with WebFailure
    std::optional<std::vector<WebSource>> wikiSources;
    std::optional<std::vector<TextExcerpt>> folderExcerpts;
    std::optional<LibraryInfo> libraryInfo;
    std::optional<std::vector<TextExcerpt>> libraryExcerpts;
    std::optional<QStringList> searchQueries;
    std::optional<QStringList> parsedQueries;

    // What was asked, in order.
    std::vector<QStringList> folderToolsAsked;
    std::vector<QStringList> skillToolsAsked;  // the skills' keys
    int webToolsAsked = 0;
    std::vector<QString> fetched;
    std::vector<QString> wikiQuestions;
    std::vector<std::optional<QStringList>> wikiQueries;
    std::vector<QString> excerptQuestions;
    std::vector<QString> libraryQuestions;
    int librariesMade = 0;
    std::vector<std::pair<QString, bool>> enabledSet;  // id, flag
    std::vector<QByteArray> zipsImported;
    std::vector<QString> foldersImported;
    int skillLibraryReads = 0;
};

namespace scripted_tools {

[[noreturn]] inline void notScripted() {
    throw StateError(QString::fromLatin1(kChatToolsNotBuilt));
}

inline QCoro::Task<std::vector<TextExcerpt>> folderExcerpts(std::shared_ptr<ToolScript> script, QStringList,
                                                            QString question) {
    script->excerptQuestions.push_back(question);
    if (!script->folderExcerpts) notScripted();
    co_return std::vector<TextExcerpt>(*script->folderExcerpts);
}

inline QCoro::Task<WebSource> fetchPage(std::shared_ptr<ToolScript> script, QString url, WebAccessCheck check) {
    if (check) check();
    script->fetched.push_back(url);
    const auto found = script->pages.find(url);
    if (found == script->pages.end()) throw WebFailure(QStringLiteral("Not a web address: ") + url);
    co_return WebSource(found->second);
}

inline QCoro::Task<std::vector<WebSource>> wikiSources(std::shared_ptr<ToolScript> script, QString question,
                                                       WebAccessCheck check, std::optional<QStringList> queries) {
    if (check) check();
    script->wikiQuestions.push_back(question);
    script->wikiQueries.push_back(queries);
    if (!script->wikiSources) notScripted();
    co_return std::vector<WebSource>(*script->wikiSources);
}

inline QCoro::Task<std::vector<Skill>> skillLibrary(std::shared_ptr<ToolScript> script) {
    ++script->skillLibraryReads;
    if (!script->skillLibrary) throw StateError(QStringLiteral("no skill library"));
    std::vector<Skill> present;
    for (const Skill& skill : *script->skillLibrary) {
        const bool gone = skill.installedPath && !QFileInfo(*skill.installedPath).isSymLink() &&
                          !QFileInfo::exists(*skill.installedPath);
        if (!gone) present.push_back(skill);
    }
    co_return present;
}

inline QCoro::Task<QString> skillsFolder(std::shared_ptr<ToolScript> script) {
    if (!script->skillsFolder) notScripted();
    co_return QString(*script->skillsFolder);
}

inline QCoro::Task<> setSkillEnabled(std::shared_ptr<ToolScript> script, QString id, bool on) {
    script->enabledSet.emplace_back(id, on);
    if (!script->skillLibrary) notScripted();
    for (Skill& skill : *script->skillLibrary) {
        if (skill.id == id) skill.enabled = on;
    }
    co_return;
}

inline QCoro::Task<Skill> importSkill(std::shared_ptr<ToolScript> script) {
    if (script->importRefusal) throw SkillImportFailure(*script->importRefusal);
    if (!script->importedSkill || !script->skillLibrary) notScripted();
    script->skillLibrary->push_back(*script->importedSkill);
    co_return Skill(*script->importedSkill);
}

class Library final : public LibraryClient {
public:
    explicit Library(std::shared_ptr<ToolScript> script) : m_script(std::move(script)) {}
    QCoro::Task<LibraryInfo> info() override { return answerInfo(m_script); }
    std::vector<ChatTool> tools(const LibraryInfo& info) override {
        return info.shared ? m_script->libraryTools : std::vector<ChatTool>{};
    }
    QCoro::Task<std::vector<TextExcerpt>> excerpts(QString question) override {
        return answerExcerpts(m_script, std::move(question));
    }

private:
    static QCoro::Task<LibraryInfo> answerInfo(std::shared_ptr<ToolScript> script) {
        if (!script->libraryInfo) notScripted();
        co_return LibraryInfo(*script->libraryInfo);
    }
    static QCoro::Task<std::vector<TextExcerpt>> answerExcerpts(std::shared_ptr<ToolScript> script, QString question) {
        script->libraryQuestions.push_back(question);
        if (!script->libraryExcerpts) notScripted();
        co_return std::vector<TextExcerpt>(*script->libraryExcerpts);
    }
    std::shared_ptr<ToolScript> m_script;
};

// The names of the folders' files, one a line, in folder order and by name within a folder.
inline QCoro::Task<QString> listFolderFiles(QStringList folders) {
    QStringList names;
    for (const QString& folder : folders) names << QDir(folder).entryList(QDir::Files, QDir::Name);
    co_return names.join(QLatin1Char('\n'));
}

}  // namespace scripted_tools

// One tool "list_files" over the folders, answering their files' names.
inline ChatTool listFilesTool(QStringList folders) {
    ChatTool tool;
    tool.name = QStringLiteral("list_files");
    tool.description = QStringLiteral("Lists the files of the folders the user added.");
    tool.parameters = nlohmann::ordered_json{{"type", "object"}, {"properties", nlohmann::ordered_json::object()}};
    tool.run = [folders](nlohmann::ordered_json) { return scripted_tools::listFolderFiles(folders); };
    tool.detail = [folders](const nlohmann::ordered_json&) -> std::optional<QString> { return folders.join(", "); };
    return tool;
}

// The kit over a script; the script stays the test's to change between calls.
inline ChatToolKit scriptedChatTools(std::shared_ptr<ToolScript> script) {
    return ChatToolKit{
        .loadSkillLibrary = [script]() { return scripted_tools::skillLibrary(script); },
        .skillsFolder = [script]() { return scripted_tools::skillsFolder(script); },
        .setSkillEnabled = [script](QString id,
                                    bool on) { return scripted_tools::setSkillEnabled(script, std::move(id), on); },
        .importSkillZip =
            [script](QByteArray zip) {
                script->zipsImported.push_back(zip);
                return scripted_tools::importSkill(script);
            },
        .importSkillFolder =
            [script](QString folder) {
                script->foldersImported.push_back(folder);
                return scripted_tools::importSkill(script);
            },
        .folderTools =
            [script](QStringList folders) {
                script->folderToolsAsked.push_back(folders);
                return script->folderTools;
            },
        .skillTools =
            [script](std::vector<Skill> skills, SkillLookup) {
                QStringList keys;
                for (const auto& skill : skills) keys.push_back(skill.key());
                script->skillToolsAsked.push_back(keys);
                return script->skillTools;
            },
        .webTools =
            [script](std::shared_ptr<WebSession>, WebAccessCheck) {
                ++script->webToolsAsked;
                return script->webTools;
            },
        .folderExcerpts = [script](
                              QStringList folders,
                              QString question) { return scripted_tools::folderExcerpts(script, folders, question); },
        .fetchPage = [script](QString url,
                              WebAccessCheck check) { return scripted_tools::fetchPage(script, url, check); },
        .wikiSources =
            [script](QString question, int, WebAccessCheck check, int, std::optional<QStringList> queries) {
                return scripted_tools::wikiSources(script, question, check, queries);
            },
        .searchQueriesFor =
            [script](QString) {
                if (!script->searchQueries) scripted_tools::notScripted();
                return *script->searchQueries;
            },
        .parseSearchQueries =
            [script](QString) {
                if (!script->parsedQueries) scripted_tools::notScripted();
                return *script->parsedQueries;
            },
        .libraryClient = [script](std::shared_ptr<HostChannel>) -> std::shared_ptr<LibraryClient> {
            ++script->librariesMade;
            return std::make_shared<scripted_tools::Library>(script);
        },
    };
}

}  // namespace vorblen
