// The one seam between the chat controller and the tools subsystem: every tool list and tool
// action the controller uses, as replaceable functions under chatToolKitProvider. Until the tools
// are built, the default kit offers no tools and every action fails with StateError "chat tools
// not built". Main thread.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat_request.h"
#include "app/chat/skill.h"
#include "app/core/app_scope.h"
#include "app/core/chat_tool.h"

namespace vorblen {

class HostChannel;

inline constexpr char kChatToolsNotBuilt[] = "chat tools not built";

// The normalised page addresses "fetch_url" may open during one request; "web_search" adds its
// results. Shared by the request's web tools.
struct WebSession {
    QSet<QString> allowed;

    // The set's key of an address: as parsed, without its fragment and without a trailing slash;
    // text that is no URL, trimmed.
    static QString normal(const QString& address);
    bool allows(const QString& address) const { return allowed.contains(normal(address)); }
    // Adds every "http://" or "https://" run of a user's text, up to white space, "<", ">", a
    // double quote, ")", "）" or "】".
    void addLinksIn(const QString& text);
};

// Called by every web routine before it goes to the network; throws (WebFailure "Web access is
// off") to stop it.
using WebAccessCheck = std::function<void()>;
// A skill by its key, or none.
using SkillLookup = std::function<std::optional<Skill>(const QString& key)>;

// A passage of a readable file (or of the host's library) that matches a question.
using TextExcerpt = Excerpt;

struct LibraryInfo {
    bool shared = false;
    std::optional<QString> name;
    bool operator==(const LibraryInfo&) const = default;

    // Shared only for an object whose "shared" is exactly true; "name" when it is a text.
    static LibraryInfo fromJson(const nlohmann::ordered_json& value);
};

// A failure of the host's library client: the reply's status and error type (empty for none).
// what() is "library:" status ":" type.
class LibraryFailure : public std::exception {
public:
    LibraryFailure(int status, QString type)
        : m_status(status),
          m_type(std::move(type)),
          m_utf8("library:" + std::to_string(status) + ":" + m_type.toStdString()) {}
    int status() const { return m_status; }
    const QString& type() const { return m_type; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    int m_status;
    QString m_type;
    std::string m_utf8;
};

// A skill package the library refuses, with a short reason ("unsafe path", "no SKILL.md", ...).
class SkillImportFailure : public std::exception {
public:
    explicit SkillImportFailure(QString reason) : m_reason(std::move(reason)), m_utf8(m_reason.toStdString()) {}
    const QString& reason() const { return m_reason; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_reason;
    std::string m_utf8;
};

// The client of the host's shared document library, over one HostChannel.
class LibraryClient {
public:
    virtual ~LibraryClient() = default;
    // The host call "library.info".
    virtual QCoro::Task<LibraryInfo> info() = 0;
    // "library_list", "library_read" and "library_search" for a shared library.
    virtual std::vector<ChatTool> tools(const LibraryInfo& info) = 0;
    // The host call "library.excerpts" with the question cut to 8000 characters.
    virtual QCoro::Task<std::vector<TextExcerpt>> excerpts(QString question) = 0;
};

struct ChatToolKit {
    // The installed skills of the skills folder, sorted by name; none installed: empty.
    std::function<QCoro::Task<std::vector<Skill>>()> loadSkillLibrary;
    // The skills folder the library reads; installed skills are its direct subfolders.
    std::function<QCoro::Task<QString>()> skillsFolder;
    // Records the flag in the folder's "skills.json"; writes run in call order, each completing
    // when it is done.
    std::function<QCoro::Task<>(QString id, bool on)> setSkillEnabled;
    // Install a package into the skills folder and give the new skill; throw SkillImportFailure.
    std::function<QCoro::Task<Skill>(QByteArray zip)> importSkillZip;
    std::function<QCoro::Task<Skill>(QString sourceFolder)> importSkillFolder;
    // "list_files", "read_file", "search_files" over the folders.
    std::function<std::vector<ChatTool>(QStringList folders)> folderTools;
    // "load_skill" and "read_skill_file".
    std::function<std::vector<ChatTool>(std::vector<Skill> skills, SkillLookup lookup)> skillTools;
    // "web_search" and "fetch_url".
    std::function<std::vector<ChatTool>(std::shared_ptr<WebSession> session, WebAccessCheck check)> webTools;
    // The folders' passages that best match the question, as (path, text); run off the main thread.
    std::function<QCoro::Task<std::vector<TextExcerpt>>(QStringList folders, QString question)> folderExcerpts;
    // One http(s) page as text; throws WebFailure.
    std::function<QCoro::Task<WebSource>(QString url, WebAccessCheck check)> fetchPage;
    // At most `count` encyclopedia sources sharing `totalChars`; with no queries, guessed ones.
    std::function<QCoro::Task<std::vector<WebSource>>(QString question, int totalChars, WebAccessCheck check, int count,
                                                      std::optional<QStringList> queries)>
        wikiSources;
    std::function<QStringList(QString question)> searchQueriesFor;
    // The queries of a model's answer, one per line.
    std::function<QStringList(QString answer)> parseSearchQueries;
    std::function<std::shared_ptr<LibraryClient>(std::shared_ptr<HostChannel> channel)> libraryClient;
};

// No tools; every action throws StateError(kChatToolsNotBuilt).
ChatToolKit missingChatToolKit();

inline const Provider<ChatToolKit> chatToolKitProvider{
    "chatToolKit", [](AppScope&) { return std::make_shared<ChatToolKit>(missingChatToolKit()); }};

}  // namespace vorblen
