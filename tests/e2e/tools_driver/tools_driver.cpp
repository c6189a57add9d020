// The chat tools without a window, for tests and tools:
//   tools_driver [--ca FILE] [--resolve NAME=ADDR[,ADDR]]... [--public ADDR]... [--budget-ms N]
//                [--wiki-base URL]
// --ca: the authorities web fetches trust instead of the system's; --resolve: the lookup's answer
// for NAME, in that order (other names go to the system); --public: an address the guard lets
// through (every other one as the program's own rule says); --budget-ms: the time budget of one
// fetch; --wiki-base: the encyclopedia of a language is URL + "/" + the language.
//
// Protocol: one JSON object per line on stdin, each started at once (they may overlap); each
// gets one line {"reply": command, "id": its "id", "ok": true|false, "error": text when false,
// ...}. Commands: "fetch" {"url"} (adds "title", "url", "text"; a web failure is ok false with
// its text as "error"), "html" {"path" of a UTF-8 file} (adds "text" and "title", null for none),
// "text" {"path"} (adds "text", null for none, and "kind", the name of the path's unreadable
// kind), "wiki" {"query", "lang"?} (adds "hits": [{"lang", "title", "description", "excerpt",
// "url"}]), "tool" {"session", "allowed"?, "name", "args"} (runs "web_search" or "fetch_url" on the
// driver's WebSession of that name, made on first use with the links of the "allowed" texts as a
// user's messages give them; adds "text", or "failure" with a ToolFailure's text), "research"
// {"question", "budget", "count", "queries"?} (adds "sources" as [{"title", "url", "text"}]),
// "image" {"path"} (adds "jpeg", the prepared base64 text or null), "folder" {"folders", "tool",
// "args"} (a folder tool's run: adds "text", or "failure" with a refusal's text), "excerpts"
// {"folders", "question"} (adds "excerpts" as [path, text] pairs), "library" {"folder" or null,
// "method", "body"} (the shared library's answer: adds "status" and "body", the JSON text; all such
// calls share one scope and so one excerpt queue), the skill commands of skill_commands.h, "quit".
// End of input is a quit.
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/chat/tools/file_text.h"
#include "app/chat/tools/folder_excerpts.h"
#include "app/chat/tools/folder_tools.h"
#include "app/chat/tools/html_text.h"
#include "app/chat/tools/image_prep.h"
#include "app/chat/tools/research_sources.h"
#include "app/chat/tools/web_fetch.h"
#include "app/chat/tools/web_tools.h"
#include "app/core/api_endpoint.h"
#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/async/worker_task.h"
#include "app/core/errors.h"
#include "app/core/private_address.h"
#include "app/host/lan/host_calls.h"
#include "tests/e2e/tools_driver/skill_commands.h"
#include "tests/support/json_line_input.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

struct Options {
    QString ca;
    QHash<QString, QList<QHostAddress>> names;
    QList<QHostAddress> publicAddresses;
    std::optional<std::chrono::milliseconds> budget;
    QString wikiBase;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "tools_driver: %s\nusage: tools_driver [--ca FILE] [--resolve NAME=ADDR[,ADDR]]... [--public ADDR]... "
                 "[--budget-ms N] [--wiki-base URL]\n",
                 problem);
    std::exit(2);
}

QHostAddress addressOf(const QString& text) {
    const QHostAddress address(text);
    if (address.isNull()) usage("not an IP address");
    return address;
}

Options parse(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> QString {
            if (i + 1 >= arguments.size()) usage("missing value");
            return arguments[++i];
        };
        if (argument == QLatin1String("--ca")) {
            options.ca = value();
        } else if (argument == QLatin1String("--resolve")) {
            const QString entry = value();
            const qsizetype equals = entry.indexOf(u'=');
            if (equals <= 0) usage("--resolve needs NAME=ADDR[,ADDR]");
            QList<QHostAddress> addresses;
            for (const QString& address : entry.mid(equals + 1).split(u',', Qt::SkipEmptyParts)) {
                addresses.append(addressOf(address));
            }
            options.names.insert(entry.left(equals), addresses);
        } else if (argument == QLatin1String("--public")) {
            options.publicAddresses.append(addressOf(value()));
        } else if (argument == QLatin1String("--budget-ms")) {
            bool ok = false;
            const int ms = value().toInt(&ok);
            if (!ok || ms <= 0) usage("--budget-ms needs a positive number");
            options.budget = std::chrono::milliseconds(ms);
        } else if (argument == QLatin1String("--wiki-base")) {
            options.wikiBase = value();
        } else {
            usage("unknown argument");
        }
    }
    return options;
}

std::string text(const QString& value) {
    return value.toStdString();
}

Json optionalText(const std::optional<QString>& value) {
    return value ? Json(text(*value)) : Json(nullptr);
}

QCoro::Task<QList<QHostAddress>> lookUp(std::shared_ptr<const QHash<QString, QList<QHostAddress>>> names,
                                        QString host) {
    if (const auto found = names->constFind(host); found != names->constEnd()) co_return *found;
    auto asking = systemApiLookup(host);
    co_return co_await std::move(asking);
}

QStringList folderList(const Json& value) {
    QStringList folders;
    if (!value.is_array()) return folders;
    for (const Json& folder : value) {
        if (folder.is_string()) folders.append(QString::fromStdString(folder.get<std::string>()));
    }
    return folders;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    return file.readAll();
}

class Driver {
public:
    explicit Driver(Options options) : m_limits() {
        if (options.budget) m_limits.budget = *options.budget;
        webToolLimits = m_limits;
        if (!options.wikiBase.isEmpty()) {
            wikiBase = [base = options.wikiBase](const QString& lang) { return base + QLatin1Char('/') + lang; };
        }
        webTrustedAuthorities = options.ca;
        auto names = std::make_shared<const QHash<QString, QList<QHostAddress>>>(std::move(options.names));
        webLookup = [names](QString host) { return lookUp(names, std::move(host)); };
        const QList<QHostAddress> allowed = options.publicAddresses;
        webAddressBlocked = [allowed](const QHostAddress& address) {
            for (const QHostAddress& open : allowed) {
                if (open.isEqual(address, QHostAddress::StrictConversion)) return false;
            }
            return isPrivateAddress(address);
        };
    }

private:
    void command(Json command) {
        if (command.value("cmd", "") == "quit") {
            quit(command.contains("id") ? command["id"] : Json(nullptr));
            return;
        }
        detach(run(std::move(command)), QStringLiteral("tools driver"));
    }

    void quit(Json id) {
        m_input.stop();
        test::printJsonLine({{"reply", "quit"}, {"id", std::move(id)}, {"ok", true}});
        QCoreApplication::exit(0);
    }

    QCoro::Task<> run(Json command) {
        const std::string name = command.value("cmd", "");
        Json reply{{"reply", name}, {"id", command.contains("id") ? command["id"] : Json(nullptr)}, {"ok", true}};
        try {
            auto answering = answer(name, command, reply);
            co_await std::move(answering);
        } catch (const WebFailure& failure) {
            reply["ok"] = false;
            reply["error"] = text(failure.text());
        } catch (const AppError& error) {
            reply["ok"] = false;
            reply["error"] = text(error.text());
        } catch (const std::exception& error) {
            reply["ok"] = false;
            reply["error"] = error.what();
        }
        test::printJsonLine(reply);
    }

    std::shared_ptr<WebSession> session(const Json& command) {
        const QString name = QString::fromStdString(command.value("session", ""));
        std::shared_ptr<WebSession>& session = m_sessions[name];
        if (!session) {
            session = std::make_shared<WebSession>();
            for (const Json& text : command.value("allowed", Json::array())) {
                session->addLinksIn(QString::fromStdString(text.get<std::string>()));
            }
        }
        return session;
    }

    QCoro::Task<> answer(std::string name, Json command, Json& reply) {
        if (isSkillCommand(name)) {
            auto answering = answerSkillCommand(std::move(name), std::move(command), reply);
            co_await std::move(answering);
            co_return;
        }
        const QString argument = QString::fromStdString(command.value(name == "fetch" ? "url" : "path", ""));
        if (name == "wiki") {
            std::optional<QString> lang;
            if (command.contains("lang")) lang = QString::fromStdString(command["lang"].get<std::string>());
            auto searching = wikiSearch(QString::fromStdString(command.value("query", "")), {}, lang);
            const std::vector<WikiHit> hits = co_await std::move(searching);
            reply["hits"] = Json::array();
            for (const WikiHit& hit : hits) {
                reply["hits"].push_back({{"lang", text(hit.lang)},
                                         {"title", text(hit.title)},
                                         {"description", text(hit.description)},
                                         {"excerpt", text(hit.excerpt)},
                                         {"url", text(hit.url())}});
            }
        } else if (name == "tool") {
            const QString toolName = QString::fromStdString(command.value("name", ""));
            std::optional<ChatTool> tool;
            for (ChatTool& offered : webTools(session(command), {})) {
                if (offered.name == toolName) tool = std::move(offered);
            }
            if (!tool) throw ArgumentError(QStringLiteral("unknown tool"));
            try {
                auto running = tool->run(command.value("args", Json::object()));
                const QString result = co_await std::move(running);
                reply["text"] = text(result);
            } catch (const ToolFailure& failure) {
                reply["failure"] = text(failure.text());
            }
        } else if (name == "research") {
            std::optional<QStringList> queries;
            if (command.contains("queries") && command["queries"].is_array()) {
                queries.emplace();
                for (const Json& query : command["queries"])
                    queries->append(QString::fromStdString(query.get<std::string>()));
            }
            auto gathering = wikiSources(QString::fromStdString(command.value("question", "")),
                                         command.value("budget", 12000), {}, command.value("count", 3), queries);
            const std::vector<WebSource> sources = co_await std::move(gathering);
            reply["sources"] = Json::array();
            for (const WebSource& source : sources) reply["sources"].push_back(source.toJson());
        } else if (name == "image") {
            auto preparing = onWorker([bytes = fileBytes(argument)] { return prepareImage(bytes); });
            const std::optional<QString> jpeg = co_await std::move(preparing);
            reply["jpeg"] = optionalText(jpeg);
        } else if (name == "fetch") {
            auto fetching = fetchPage(argument, {}, m_limits);
            const WebSource source = co_await std::move(fetching);
            reply["title"] = text(source.title);
            reply["url"] = text(source.url);
            reply["text"] = text(source.text);
        } else if (name == "html") {
            const QString html = QString::fromUtf8(fileBytes(argument));
            reply["text"] = text(htmlToText(html));
            reply["title"] = optionalText(htmlTitle(html));
        } else if (name == "text") {
            auto reading = readFileText(argument, fileBytes(argument));
            const std::optional<QString> found = co_await std::move(reading);
            reply["text"] = optionalText(found);
            reply["kind"] = text(unreadableKindName(unreadableKind(argument)));
        } else if (name == "folder") {
            const QString wanted = QString::fromStdString(command.value("tool", ""));
            std::optional<ChatTool> found;
            for (ChatTool& tool : folderTools(folderList(command["folders"]))) {
                if (tool.name == wanted) found = std::move(tool);
            }
            if (!found) throw ArgumentError(QStringLiteral("unknown tool"));
            const Json arguments = command.contains("args") ? command["args"] : Json::object();
            try {
                auto running = found->run(arguments);
                reply["text"] = text(co_await std::move(running));
            } catch (const ToolFailure& failure) {
                reply["failure"] = text(failure.text());
            }
        } else if (name == "excerpts") {
            auto selecting =
                folderExcerpts(folderList(command["folders"]), QString::fromStdString(command.value("question", "")));
            const std::vector<Excerpt> found = co_await std::move(selecting);
            Json pairs = Json::array();
            for (const Excerpt& excerpt : found) {
                pairs.push_back(Json::array({text(excerpt.path), text(excerpt.text)}));
            }
            reply["excerpts"] = std::move(pairs);
        } else if (name == "library") {
            const Json& folder = command["folder"];
            const std::optional<QString> library =
                folder.is_string() ? std::optional(QString::fromStdString(folder.get<std::string>())) : std::nullopt;
            const std::shared_ptr<LibraryCallHandler> handler = m_scope.shared(libraryCallHandlerProvider);
            auto answering = (*handler)(library, QString::fromStdString(command.value("method", "")),
                                        QString::fromStdString(command.value("body", "")));
            const HostAnswer answer = co_await std::move(answering);
            reply["status"] = answer.status;
            reply["body"] = text(answer.body);
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
    }

    AppScope m_scope;
    WebLimits m_limits;
    std::map<QString, std::shared_ptr<WebSession>> m_sessions;
    test::JsonLineInput m_input{[this](Json line) { command(std::move(line)); }, [this] { quit(nullptr); }};
};

}  // namespace
}  // namespace vorblen

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vorblen::Driver driver(vorblen::parse(QCoreApplication::arguments()));
    return QCoreApplication::exec();
}
