// The page tool of the host's own chat: "read_browser_page", offered while the side pane's active
// browser tab shows a page, for any conversation. It reads the page as it is shown, not fetched
// again. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <vector>

#include "app/core/app_scope.h"
#include "app/host/chat_tool_source.h"

namespace vorblen {

class SidePaneController;

class BrowserChat final : public ChatToolSource {
public:
    BrowserChat(AppScope& scope, ChatToolSourceOwner owner);

    QCoro::Task<> afterReady() override;
    QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                  std::shared_ptr<ToolGathering> gathering) override;
    void dispose() override;

    // The tool's description for the page of that label and address.
    static QString description(const QString& label, const QString& url);

private:
    ChatToolSourceOwner m_owner;
    SidePaneController* m_sidePane;  // the scope's, which outlives the chat
    bool m_available = false;
    std::shared_ptr<bool> m_live = std::make_shared<bool>(true);
};

}  // namespace vorblen
