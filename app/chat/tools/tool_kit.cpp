#include "app/chat/tools/tool_kit.h"

#include "app/chat/tools/skill_kit.h"
#include "app/chat/tools/skill_tools.h"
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
    kit.skillTools = skillTools;
    return kit;
}

ChatToolKit realChatToolKit(AppScope& scope) {
    ChatToolKit kit = realChatToolKit();
    addSkillKit(kit, scope);
    return kit;
}

}  // namespace vorblen
