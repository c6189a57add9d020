/*
 * Offers the model one tool that reads the page shown in the side pane. When tools are gathered
 * for a request, the open page is looked up and its title and address go into the tool's
 * description; the text itself is read only when the model calls the tool. The tool shares a live
 * flag with its chat, so a call made after dispose fails instead of reading.
 */
#include "app/host/browser/browser_chat.h"

#include "app/host/terminal/side_pane_controller.h"

namespace vorblen {

namespace {

// Reads whichever page is open at the time of the call, which may be another than the description
// named.
QCoro::Task<QString> readPage(SidePaneController* pane) {
    auto reading = pane->readOpenPage();
    const std::optional<WebSource> page = co_await std::move(reading);
    if (!page) throw ToolFailure(QStringLiteral("No web page is open in the browser panel"));
    if (page->text.isEmpty()) throw ToolFailure(QStringLiteral("The page has no readable text"));
    co_return QStringLiteral("Title: ") + page->title + QStringLiteral("\nURL: ") + page->url + QStringLiteral("\n\n") +
        page->text;
}

}  // namespace

BrowserChat::BrowserChat(AppScope& scope, ChatToolSourceOwner owner)
    : m_owner(std::move(owner)),
      m_sidePane(&scope.read(sidePaneProvider)),
      m_available(scope.read(sidePaneAvailableProvider)) {}

QCoro::Task<> BrowserChat::afterReady() {
    co_return;
}

void BrowserChat::dispose() {
    *m_live = false;
}

QString BrowserChat::description(const QString& label, const QString& url) {
    return QStringLiteral(
               "Read the web page that is open in the user's built-in browser panel (title, URL and visible text). "
               "The page open now is ") +
           u'"' + label + u'"' + QStringLiteral(" (") + url + QStringLiteral(").") +
           QStringLiteral(" Use it when the user asks about \"this page\", \"the page\" or what they are looking at.");
}

QCoro::Task<std::vector<ChatTool>> BrowserChat::extraTools(Conversation, std::shared_ptr<ToolGathering> gathering) {
    std::vector<ChatTool> tools;
    const QString name = QStringLiteral("read_browser_page");
    // A name already taken by another source is not offered twice.
    if (!*m_live || !m_available || gathering->taken.contains(name)) co_return tools;
    const std::shared_ptr<BrowserTab> page = m_sidePane->openPage();
    if (!page) co_return tools;
    const QString title = page->title.trimmed();
    // A title of blanks alone falls back to the address.
    const QString label = title.isEmpty() ? page->url : title;
    ChatTool tool;
    tool.name = name;
    tool.description = description(label, page->url);
    tool.parameters = {{"type", "object"}, {"properties", Json::object()}};
    tool.detail = [label](const Json&) -> std::optional<QString> { return label; };
    SidePaneController* pane = m_sidePane;
    const std::shared_ptr<bool> live = m_live;
    // Captures the pane and the flag, not this, so the tool may outlive the BrowserChat that made
    // it.
    tool.run = [pane, live](Json) -> QCoro::Task<QString> {
        if (!*live) throw ToolFailure(QStringLiteral("The chat was closed."));
        return readPage(pane);
    };
    gathering->taken.insert(name);
    tools.push_back(std::move(tool));
    co_return tools;
}

}  // namespace vorblen
