// The paired-device chat controller without a window, for tests, benchmarks and tools:
//   device_driver --dir FOLDER [--ffi LIBRARY] [--password-iterations N]
// FOLDER is the application-support folder: the key vault's files lie in it, the device chat in
// FOLDER/device. It loads the real native library (from LIBRARY, else the usual places) and wires
// what the program has: the system keyring, the key vault (passwords stretched N times), the
// configuration cipher under the vault's configuration key and the content store that seeds and
// wipes the chat folders; a change of the vault's view rebuilds the controller.
//
// Protocol: one JSON object {"cmd", "id", ...} per line on stdin, each started at once (they may
// overlap); each gets one line {"reply": command, "id": its "id", "ok": true|false, "error": text
// when false, "result": value}. Every published vault state is printed as {"event": "vault",
// "state": {"epoch", "decoyView", "lockEnabled", "sessionUnlocked"}}. Commands of the vault:
// "setPassword" {"password"}, "setSpecialPassword" {"password", "decoy", "locale"},
// "setLockEnabled" {"on"}, "lock", "unlockWithPassword" {"password"}; "state"; "quit". End of
// input is a quit.
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/bridge/native_lib.h"
#include "app/chat/chat_view_watch.h"
#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

struct Options {
    QString dir;
    QString library;
    int passwordIterations = kDefaultPasswordIterations;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "device_driver: %s\nusage: device_driver --dir FOLDER [--ffi LIBRARY] [--password-iterations N]\n",
                 problem);
    std::exit(2);
}

Options parse(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> QString {
            if (i + 1 >= arguments.size()) usage("missing value");
            return arguments[++i];
        };
        if (argument == QLatin1String("--dir")) {
            options.dir = value();
        } else if (argument == QLatin1String("--ffi")) {
            options.library = value();
        } else if (argument == QLatin1String("--password-iterations")) {
            bool ok = false;
            options.passwordIterations = value().toInt(&ok);
            if (!ok || options.passwordIterations < 1) usage("--password-iterations needs a positive number");
        } else {
            usage("unknown argument");
        }
    }
    if (options.dir.isEmpty()) usage("--dir is required");
    return options;
}

std::string text(const QString& value) {
    return value.toStdString();
}

QString argument(const Json& command, const char* name) {
    return QString::fromStdString(command.at(name).get<std::string>());
}

[[maybe_unused]] int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

Json vaultJson(const VaultState& state) {
    return Json{{"epoch", state.epoch},
                {"decoyView", state.decoyView()},
                {"lockEnabled", state.shown().lockEnabled},
                {"sessionUnlocked", state.sessionUnlocked}};
}

void printLine(const Json& line) {
    std::cout << line.dump() << '\n' << std::flush;
}

class Driver {
public:
    explicit Driver(Options options) : m_options(std::move(options)) {}

    QCoro::Task<> start() {
        NativeLibOptions library;
        library.libraryPath = m_options.library;
        auto initialising = NativeLib::instance().init(std::move(library));
        co_await std::move(initialising);

        const QDir dir(m_options.dir);
        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(m_options.dir));
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(dir.filePath("device")));
        m_scope->overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(dir.filePath("host-chat")));
        m_scope->overrideWithValue(apiChatDirectoryProvider, std::make_shared<QString>(dir.filePath("api-chat")));
        m_scope->overrideWithValue(phoneChatDirectoryProvider, std::make_shared<QString>(dir.filePath("phone-chat")));
        m_scope->overrideWithValue(passwordIterationsProvider, std::make_shared<int>(m_options.passwordIterations));
        m_scope->overrideWith(contentStoreProvider,
                              [](AppScope& scope) { return std::make_shared<ContentStore>(appContentStore(scope)); });

        KeyVault& vault = m_scope->read(keyVaultProvider);
        QObject::connect(&vault, &KeyVault::changed, &vault,
                         [this] { printLine({{"event", "vault"}, {"state", vaultJson(this->vault().state())}}); });
        printLine({{"event", "vault"}, {"state", vaultJson(vault.state())}});

        m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_input.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    KeyVault& vault() { return m_scope->read(keyVaultProvider); }

    void readInput() {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            quit(nullptr);
            return;
        }
        m_pending.append(chunk, static_cast<size_t>(got));
        for (size_t end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
            const std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Json command = Json::parse(line, nullptr, false);
            if (!command.is_object()) {
                printLine({{"reply", nullptr}, {"id", nullptr}, {"ok", false}, {"error", "not a JSON object"}});
                continue;
            }
            if (command.value("cmd", "") == "quit") {
                quit(command.contains("id") ? command["id"] : Json(nullptr));
                return;
            }
            detach(run(std::move(command)), QStringLiteral("device driver"));
        }
    }

    void quit(Json id) {
        // Called from the notifier's own signal: it goes once that has returned.
        if (m_input) m_input.release()->deleteLater();
        m_scope->dispose();
        printLine({{"reply", "quit"}, {"id", std::move(id)}, {"ok", true}});
        QCoreApplication::exit(0);
    }

    QCoro::Task<> run(Json command) {
        const std::string name = command.value("cmd", "");
        Json reply{{"reply", name}, {"id", command.contains("id") ? command["id"] : Json(nullptr)}, {"ok", true}};
        try {
            auto answering = answer(name, command);
            Json result = co_await std::move(answering);
            reply["result"] = std::move(result);
        } catch (const AppError& error) {
            reply["ok"] = false;
            reply["error"] = text(error.text());
        } catch (const std::exception& error) {
            reply["ok"] = false;
            reply["error"] = error.what();
        }
        printLine(reply);
    }

    QCoro::Task<Json> answer(std::string name, Json command) {
        KeyVault& keys = vault();
        if (name == "state") {
            co_return Json{{"vault", vaultJson(keys.state())}};
        } else if (name == "setPassword") {
            auto setting = keys.setPassword(argument(command, "password"));
            co_await std::move(setting);
        } else if (name == "setSpecialPassword") {
            auto setting = keys.setSpecialPassword(argument(command, "password"), command.at("decoy").get<bool>(),
                                                   argument(command, "locale"));
            co_await std::move(setting);
        } else if (name == "setLockEnabled") {
            auto setting = keys.setLockEnabled(command.at("on").get<bool>());
            co_await std::move(setting);
        } else if (name == "lock") {
            keys.lock();
        } else if (name == "unlockWithPassword") {
            auto unlocking = keys.unlockWithPassword(argument(command, "password"));
            co_await std::move(unlocking);
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
        co_return Json(nullptr);
    }

    Options m_options;
    std::unique_ptr<AppScope> m_scope;
    std::unique_ptr<QSocketNotifier> m_input;
    std::string m_pending;
};

QCoro::Task<> startDriver(Driver* driver) {
    try {
        auto starting = driver->start();
        co_await std::move(starting);
    } catch (const AppError& error) {
        std::fprintf(stderr, "device_driver: %s\n", error.text().toUtf8().constData());
        QCoreApplication::exit(1);
    }
}

}  // namespace
}  // namespace vorblen

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vorblen::Driver driver(vorblen::parse(QCoreApplication::arguments()));
    vorblen::detach(vorblen::startDriver(&driver), QStringLiteral("device driver: start"));
    return QCoreApplication::exec();
}
