/*
 * Assembles the tool kit by overwriting entries of the one missingChatToolKit returns, so an entry
 * not assigned here keeps its earlier value. Free functions are assigned directly where they fit,
 * and small wrappers adapt the others. The overload with a scope builds the plain kit first and
 * then lets addSkillKit change it.
 */
#include "app/chat/tools/tool_kit.h"

#include "app/chat/tools/folder_excerpts.h"
#include "app/chat/tools/folder_tools.h"
#include "app/chat/tools/library_client.h"
#include "app/chat/tools/research_sources.h"
#include "app/chat/tools/skill_kit.h"
#include "app/chat/tools/skill_tools.h"
#include "app/chat/tools/web_fetch.h"
#include "app/chat/tools/web_tools.h"

namespace vorblen {

namespace {

// Supplies the default WebLimits: a default argument is lost when a function is stored by name, so
// fetchPage itself would still ask for three arguments.
QCoro::Task<WebSource> fetchWithDefaults(QString url, WebAccessCheck check) {
    return fetchPage(std::move(url), std::move(check));
}

QCoro::Task<std::vector<WebSource>> gatherWikiSources(QString question, int totalChars, WebAccessCheck check, int count,
                                                      std::optional<QStringList> queries) {
    return wikiSources(std::move(question), totalChars, std::move(check), count, std::move(queries));
}

}  // namespace

ChatToolKit realChatToolKit() {
    ChatToolKit kit = missingChatToolKit();
    kit.webTools = webTools;
    kit.wikiSources = gatherWikiSources;
    kit.searchQueriesFor = [](QString question) { return searchQueriesFor(question); };
    kit.parseSearchQueries = [](QString answer) { return parseSearchQueries(answer); };
    kit.fetchPage = fetchWithDefaults;
    kit.folderTools = folderTools;
    kit.folderExcerpts = folderExcerpts;
    // The return type is spelled out because deduction would give a pointer to HostLibraryClient
    // instead of the LibraryClient interface.
    kit.libraryClient = [](std::shared_ptr<HostChannel> channel) -> std::shared_ptr<LibraryClient> {
        return std::make_shared<HostLibraryClient>(std::move(channel));
    };
    kit.skillTools = skillTools;
    return kit;
}

ChatToolKit realChatToolKit(AppScope& scope) {
    ChatToolKit kit = realChatToolKit();
    addSkillKit(kit, scope);
    return kit;
}

}  // namespace vorblen
