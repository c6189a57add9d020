#include "app/chat/chat_tool_kit.h"

#include <QRegularExpression>
#include <QUrl>

#include "app/core/errors.h"
#include "app/device/host_channel.h"

namespace vorblen {

void WebSession::addLinksIn(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("https?://[^\\s<>\"）)】]+"));
    auto links = pattern.globalMatch(text);
    while (links.hasNext()) allowed.insert(normal(links.next().captured(0)));
}

// The fragment goes before the slash: "page/#top" becomes "page/" and then "page". In the other
// order the slash would survive. Only one trailing slash is cut, and empty text comes back empty
// because an empty QUrl is not valid.
QString WebSession::normal(const QString& address) {
    const QString trimmed = address.trimmed();
    const QUrl url(trimmed);
    if (!url.isValid()) return trimmed;
    QString text = url.adjusted(QUrl::RemoveFragment).toString();
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

LibraryInfo LibraryInfo::fromJson(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return {};
    const auto shared = value.find("shared");
    // The type is tested before get, which throws for a value that is not a boolean. Anything but
    // true gives the unshared default and drops the name, even if one was sent.
    if (shared == value.end() || !shared->is_boolean() || !shared->get<bool>()) return {};
    const auto name = value.find("name");
    if (name == value.end() || !name->is_string()) return LibraryInfo{true, std::nullopt};
    return LibraryInfo{true, QString::fromStdString(name->get<std::string>())};
}

namespace {

// Being noreturn, it lets a function that returns a value end with this call and no return
// statement.
[[noreturn]] void throwToolsNotBuilt() {
    throw StateError(QString::fromLatin1(kChatToolsNotBuilt));
}

class MissingLibraryClient final : public LibraryClient {
public:
    QCoro::Task<LibraryInfo> info() override {
        // The co_return after the throw is never reached, but it makes this a coroutine. The error
        // is therefore held in the task and surfaces when it is awaited; without it the call
        // itself would throw. The functions below rely on the same pattern.
        throwToolsNotBuilt();
        co_return LibraryInfo{};
    }
    std::vector<ChatTool> tools(const LibraryInfo&) override { return {}; }
    QCoro::Task<std::vector<TextExcerpt>> excerpts(QString) override {
        throwToolsNotBuilt();
        co_return std::vector<TextExcerpt>{};
    }
};

QCoro::Task<std::vector<Skill>> missingSkillLibrary() {
    throwToolsNotBuilt();
    co_return std::vector<Skill>{};
}

QCoro::Task<QString> missingSkillsFolder() {
    throwToolsNotBuilt();
    co_return QString();
}

QCoro::Task<> missingSetSkillEnabled(QString, bool) {
    throwToolsNotBuilt();
    co_return;
}

QCoro::Task<Skill> missingImportSkillZip(QByteArray) {
    throwToolsNotBuilt();
    co_return Skill{};
}

QCoro::Task<Skill> missingImportSkillFolder(QString) {
    throwToolsNotBuilt();
    co_return Skill{};
}

QCoro::Task<std::vector<TextExcerpt>> missingFolderExcerpts(QStringList, QString) {
    throwToolsNotBuilt();
    co_return std::vector<TextExcerpt>{};
}

QCoro::Task<WebSource> missingFetchPage(QString, WebAccessCheck) {
    throwToolsNotBuilt();
    co_return WebSource{};
}

QCoro::Task<std::vector<WebSource>> missingWikiSources(QString, int, WebAccessCheck, int, std::optional<QStringList>) {
    throwToolsNotBuilt();
    co_return std::vector<WebSource>{};
}

}  // namespace

ChatToolKit missingChatToolKit() {
    // Designated initialisers must follow the order in which ChatToolKit declares its members.
    return ChatToolKit{
        .loadSkillLibrary = missingSkillLibrary,
        .skillsFolder = missingSkillsFolder,
        .setSkillEnabled = missingSetSkillEnabled,
        .importSkillZip = missingImportSkillZip,
        .importSkillFolder = missingImportSkillFolder,
        .folderTools = [](QStringList) { return std::vector<ChatTool>{}; },
        .skillTools = [](std::vector<Skill>, SkillLookup) { return std::vector<ChatTool>{}; },
        .webTools = [](std::shared_ptr<WebSession>, WebAccessCheck) { return std::vector<ChatTool>{}; },
        .folderExcerpts = missingFolderExcerpts,
        .fetchPage = missingFetchPage,
        .wikiSources = missingWikiSources,
        .searchQueriesFor = [](QString) -> QStringList { throwToolsNotBuilt(); },
        .parseSearchQueries = [](QString) -> QStringList { throwToolsNotBuilt(); },
        .libraryClient = [](std::shared_ptr<HostChannel>) -> std::shared_ptr<LibraryClient> {
            // Creating the client succeeds and ignores the channel; the failure comes only when
            // info or excerpts is awaited.
            return std::make_shared<MissingLibraryClient>();
        },
    };
}

}  // namespace vorblen
