/*
 * Lets a chat use the document library on the host computer, with requests sent as JSON over a
 * HostChannel. They all go through HostLibraryClient::call, which returns the reply object or
 * throws LibraryFailure. Library information and excerpts are read straight from that reply. The
 * chat tools take a longer way: each one's run enters runLibraryTool, which wraps the arguments in
 * a "library.tool" request and turns both an unreachable library and a tool's own failure into a
 * ToolFailure with readable text.
 */
#include "app/chat/tools/library_client.h"

#include "app/chat/tools/folder_tools.h"
#include "app/core/json_value.h"
#include "app/device/host_channel.h"

namespace vorblen {

namespace {

// The parameters are taken by value because a coroutine's frame must own them while it is
// suspended.
QCoro::Task<QString> runLibraryTool(std::shared_ptr<HostChannel> channel, std::string hostTool, Json arguments) {
    Json reply;
    try {
        auto calling = HostLibraryClient::call(std::move(channel), "library.tool",
                                               Json{{"name", std::move(hostTool)}, {"args", std::move(arguments)}});
        reply = co_await std::move(calling);
    } catch (const LibraryFailure& failure) {
        // Without a type the status stands in for it, so a bare 503 reads "The library is not
        // available (503)".
        const QString reason = failure.type().isEmpty() ? QString::number(failure.status()) : failure.type();
        throw ToolFailure(QStringLiteral("The library is not available (") + reason + u')');
    }
    // The text is needed before the failed flag is looked at, since for a failed tool it holds the
    // error message.
    const std::optional<QString> text = jsonText(jsonMember(reply, "text"));
    if (!text) throw ToolFailure(QStringLiteral("Empty reply"));
    const Json& failed = jsonMember(reply, "failed");
    // Only a boolean true counts as failure; a missing flag or the string "true" passes as
    // success.
    if (failed.is_boolean() && failed.get<bool>()) throw ToolFailure(*text);
    co_return *text;
}

// The argument's text form for a step's detail; none when absent or null.
std::optional<QString> libraryArgumentDetail(const Json& arguments, const char* key) {
    const Json& value = jsonMember(arguments, key);
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return jsonStringText(value);
    // Other values appear as JSON, so the number 12 gives "12". Strings are handled before this,
    // as dump would put quotes around them.
    return QString::fromStdString(value.dump());
}

Json libraryStringParameter(const char* description) {
    return Json{{"type", "string"}, {"description", description}};
}

}  // namespace

HostLibraryClient::HostLibraryClient(std::shared_ptr<HostChannel> channel) : m_channel(std::move(channel)) {}

QCoro::Task<Json> HostLibraryClient::call(std::shared_ptr<HostChannel> channel, std::string method, Json parameters) {
    // Invalid UTF-8 in the parameters is replaced with U+FFFD; by default dump would throw.
    const std::string body = parameters.dump(-1, ' ', false, Json::error_handler_t::replace);
    const HostCall request{method, body};
    auto calling = channel->call(request);
    const ChatAnswer answer = co_await std::move(calling);
    // With exceptions off, a body that isn't JSON gives a discarded value, which is no object and
    // so ends in the LibraryFailure below, even with status 200.
    const Json value = Json::parse(answer.text, nullptr, false);
    if (answer.status == 200 && value.is_object()) co_return value;
    const std::optional<QString> type = jsonText(jsonMember(jsonMember(value, "error"), "type"));
    throw LibraryFailure(answer.status, type.value_or(QString()));
}

QCoro::Task<LibraryInfo> HostLibraryClient::info() {
    auto calling = call(m_channel, "library.info", Json::object());
    const Json reply = co_await std::move(calling);
    co_return LibraryInfo::fromJson(reply);
}

QCoro::Task<std::vector<TextExcerpt>> HostLibraryClient::excerpts(QString question) {
    const QString cut = question.left(safeCutEnd(question, 0, kLibraryQuestionMaxChars));
    auto calling = call(m_channel, "library.excerpts", Json{{"question", cut.toStdString()}});
    const Json reply = co_await std::move(calling);
    std::vector<TextExcerpt> excerpts;
    const Json& found = jsonMember(reply, "excerpts");
    // A reply without a list counts as nothing found, not as an error.
    if (!found.is_array()) co_return excerpts;
    for (const Json& element : found) {
        const std::optional<QString> path = jsonText(jsonMember(element, "path"));
        const std::optional<QString> text = jsonText(jsonMember(element, "text"));
        // An entry that lacks its path or text is dropped and the others keep their order.
        if (path && text) excerpts.push_back(TextExcerpt{*path, *text});
    }
    co_return excerpts;
}

std::vector<ChatTool> HostLibraryClient::tools(const LibraryInfo& info) {
    const QString name = info.name.value_or(QStringLiteral("Library"));
    // The runners share ownership of the channel and don't capture this, so the tools stay usable
    // after the client is gone.
    const std::shared_ptr<HostChannel> channel = m_channel;
    const auto runner = [channel](std::string hostTool) {
        // This lambda is no coroutine: it hands copies to runLibraryTool, so the running task
        // doesn't depend on the lambda's captures.
        return [channel, hostTool](Json arguments) { return runLibraryTool(channel, hostTool, std::move(arguments)); };
    };
    std::vector<ChatTool> tools;
    tools.push_back(ChatTool{
        .name = QStringLiteral("library_list"),
        .label = std::nullopt,
        .description = QStringLiteral("List files in the shared library \"") + name +
                       QStringLiteral("\" on the host computer. Paths look like \"") + name +
                       QStringLiteral("/sub/file.md\"."),
        .parameters =
            Json{{"type", "object"},
                 {"properties", {{"under", libraryStringParameter("Optional path prefix inside the library.")}}}},
        .run = runner("list_files"),
        .detail = [name](const Json& arguments) -> std::optional<QString> {
            // Without a prefix the whole library is listed, so its name is shown.
            return libraryArgumentDetail(arguments, "under").value_or(name);
        },
    });
    // Only the path is required. The chat knows the tool as library_read, the host as read_file;
    // the runner links the two.
    tools.push_back(ChatTool{
        .name = QStringLiteral("library_read"),
        .label = std::nullopt,
        .description = QStringLiteral("Read the text of one file from the shared library (Word, PowerPoint and PDF "
                                      "are converted to text). Long files come in parts; pass offset to continue."),
        .parameters =
            Json{{"type", "object"},
                 {"properties",
                  {{"path", libraryStringParameter("Path from library_list.")},
                   {"offset", {{"type", "integer"}, {"description", "Character offset to start from (default 0)."}}}}},
                 {"required", Json::array({"path"})}},
        .run = runner("read_file"),
        .detail = [](const Json& arguments) -> std::optional<QString> {
            return libraryArgumentDetail(arguments, "path").value_or(QString());
        },
    });
    tools.push_back(ChatTool{
        .name = QStringLiteral("library_search"),
        .label = std::nullopt,
        .description = QStringLiteral(
            "Find lines containing a word or phrase in the shared library; returns \"path:line: text\"."),
        .parameters = Json{{"type", "object"},
                           {"properties", {{"query", libraryStringParameter("Text to look for.")}}},
                           {"required", Json::array({"query"})}},
        .run = runner("search_files"),
        .detail = [](const Json& arguments) -> std::optional<QString> {
            // A missing query gives an empty detail, not none.
            return libraryArgumentDetail(arguments, "query").value_or(QString());
        },
    });
    return tools;
}

}  // namespace vorblen
