// The application's entry: what runs between the program's window and the first screen.
#include <memory>

#include "app/app_services.h"
#include "app/bridge/native_lib.h"
#include "app/chat/chat_view_watch.h"
#include "app/chat/device_controller.h"
#include "app/core/app_prefs.h"
#include "app/core/app_scope.h"
#include "app/core/launched_at_login.h"
#include "app/core/native_licenses.h"
#include "app/core/packaged_install.h"
#include "app/core/pickers.h"
#include "app/host/browser/browser_chat.h"
#include "app/host/local_chat_controller.h"
#include "app/host/mcp/mcp_chat.h"
#include "app/host/terminal/terminal_chat.h"
#include "app/vorblen_app.h"

namespace vorblen {

namespace {

// The host chat's tool sources, in their order.
std::shared_ptr<ChatToolSources> hostChatToolSources() {
    auto sources = std::make_shared<ChatToolSources>();
    sources->makers.push_back(
        [](AppScope& scope, ChatToolSourceOwner owner) { return std::make_shared<McpChat>(scope, std::move(owner)); });
    sources->makers.push_back([](AppScope& scope, ChatToolSourceOwner owner) {
        return std::make_shared<TerminalChat>(scope, std::move(owner));
    });
    sources->makers.push_back([](AppScope& scope, ChatToolSourceOwner owner) {
        return std::make_shared<BrowserChat>(scope, std::move(owner));
    });
    return sources;
}

}  // namespace

QCoro::Task<bool> macLaunchedAtLogin() {
    co_return false;
}

QCoro::Task<> appMain(QStringList args, AppHost& host, std::function<void(AppScope&)> adjust) {
    // The program made the application object: the toolkit is bound.
    LicenseRegistry::addCollector(&bundledLicenses);
    LicenseRegistry::addCollector([] { return systemLibraryLicenses(); });
    packagedInstall = args.contains(QStringLiteral("--msix"));
    co_await MacFileAccess::restore();
    co_await NativeLib::instance().init();
    const AppPrefs prefs = co_await loadAppPrefs();
    bool launchedAtLogin = args.contains(QStringLiteral("--autostart"));
    // Apart from the test above: a temporary before a co_await under || stops GCC 12.
    if (!launchedAtLogin) launchedAtLogin = co_await macLaunchedAtLogin();

    auto scope = std::make_unique<AppScope>();
    scope->overrideWithValue(initialAppPrefsProvider, std::make_shared<AppPrefs>(prefs));
    scope->overrideWithValue(launchedAtLoginProvider, std::make_shared<bool>(launchedAtLogin));
    scope->overrideWithValue(localChatToolSourcesProvider, hostChatToolSources());
    if (adjust) adjust(*scope);
    installAppServices(*scope);
    // Each chat flavour's provider joins this list as the flavour is built.
    watchChatView(*scope, {deviceControllerProvider, localChatControllerProvider});
    host.setRoot(new VorblenApp(std::move(scope)));
}

}  // namespace vorblen
