#include "app/chat/tools/tool_kit.h"

#include "app/chat/tools/folder_excerpts.h"
#include "app/chat/tools/folder_tools.h"
#include "app/chat/tools/library_client.h"
#include "app/chat/tools/web_fetch.h"

namespace vorblen {

namespace {

QCoro::Task<WebSource> fetchWithDefaults(QString url, WebAccessCheck check) {
    return fetchPage(std::move(url), std::move(check));
}

}  // namespace

ChatToolKit realChatToolKit() {
    ChatToolKit kit = missingChatToolKit();
    kit.fetchPage = fetchWithDefaults;
    kit.folderTools = folderTools;
    kit.folderExcerpts = folderExcerpts;
    kit.libraryClient = [](std::shared_ptr<HostChannel> channel) -> std::shared_ptr<LibraryClient> {
        return std::make_shared<HostLibraryClient>(std::move(channel));
    };
    return kit;
}

}  // namespace vorblen
