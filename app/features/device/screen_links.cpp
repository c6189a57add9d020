/*
 * Fills the table of page links with the pages built here and starts a chat from a chosen prompt.
 * The prompts, skills and memory links keep the scope's address, so the scope must outlive the
 * table; entries not set here stay empty.
 */
#include "app/features/device/screen_links.h"

#include <QPointer>

#include "app/core/async/detach.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/device/prompts_page.h"
#include "app/features/device/skills_page.h"

namespace vorblen {

std::shared_ptr<DeviceScreenLinks> makeDeviceScreenLinks(AppScope& scope) {
    auto links = std::make_shared<DeviceScreenLinks>();
    links->projectDialog = showProjectDialog;
    AppScope* at = &scope;
    links->prompts = [at](QWidget* context, std::function<void(const SharedPrompt&)> onUse) {
        openPromptsPage(context, *at, std::move(onUse));
    };
    links->skills = [at](QWidget* context) { openSkillsPage(context, *at); };
    links->memory = [at](QWidget* context) { openMemoryPage(context, *at); };
    links->modelMenu = openChatModelMenu;
    links->tune = openChatTune;
    links->exportChat = exportChatOf;
    return links;
}

void openPromptsForChat(QWidget* chatScreen, AppScope& scope) {
    const auto& open = scope.read(deviceScreenLinksProvider).prompts;
    if (!open) return;
    QPointer<QWidget> screen(chatScreen);
    AppScope* at = &scope;
    // The choice comes back later, when the chat screen may be gone, hence the guarded pointer.
    // The controller is looked up at that moment, not when the page opens.
    open(chatScreen, [screen, at](const SharedPrompt& prompt) {
        if (!screen) return;
        detach(ChatSource::of(screen).read(*at).newConversation({.prompt = prompt}),
               QStringLiteral("chat with prompt"));
    });
}

}  // namespace vorblen
