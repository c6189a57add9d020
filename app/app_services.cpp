/*
 * Registers the program's real services in the scope and then starts the host. Every registration
 * goes through one helper that leaves an override already present in place. The read of the host
 * controller comes last because it builds that controller, which may in turn read the providers
 * registered before it. The LAN controller is also built by a read, either at once or from a
 * one-time watch on the host's change signal.
 */
#include "app/app_services.h"

#include <QObject>
#include <memory>
#include <utility>

#include "app/chat/chat_tool_kit.h"
#include "app/chat/controller_proxy_link.h"
#include "app/chat/tools/skill_library.h"
#include "app/chat/tools/tool_kit.h"
#include "app/core/app_scope.h"
#include "app/core/device_chat_forwarder.h"
#include "app/core/device_proxy_link.h"
#include "app/core/device_proxy_server.h"
#include "app/core/host_lifecycle.h"
#include "app/features/device/screen_links.h"
#include "app/features/general_prefs.h"
#include "app/gateway/device_proxy_server.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/device_chat_forward.h"
#include "app/host/host_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/store/content_store.h"

namespace vorblen {

namespace {

// T is deduced from the provider alone, since the factory's type is a nested name. That lets a
// plain lambda convert to the factory type at the call.
template <typename T>
void installUnlessGiven(AppScope& scope, const Provider<T>& provider, typename Provider<T>::Factory factory) {
    if (!scope.isOverridden(provider)) scope.overrideWith(provider, std::move(factory));
}

// The read is made for its effect of building the controller, so its result is dropped. Settings
// that are not there yet count as LAN off.
void startLanIfEnabled(AppScope& scope, const HostController& host) {
    const auto& settings = host.state().settings;
    if (settings && settings->lanEnabled) scope.read(lanControllerProvider);
}

// Built only for loaded settings that have the LAN on; it then starts its server itself. A later
// switch reaches the controller through its own provider, which builds it then.
void startLanOnceLoaded(AppScope& scope, HostController& host) {
    // Once the load is over there may be no further change signal to wait for, so this case is
    // decided directly.
    if (host.isReady()) {
        startLanIfEnabled(scope, host);
        return;
    }
    AppScope* at = &scope;
    // The connection exists only after connect() returns, yet the lambda must name it to end it.
    // Both share this holder, which is filled by the assignment.
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = QObject::connect(&host, &NotifierBase::changed, &host, [at, controller = &host, watch] {
        // The signal also reports other changes; those before the settings are loaded are ignored.
        if (!controller->isReady()) return;
        // Disconnecting before the read keeps a change raised while the controller is being built
        // from entering here again.
        QObject::disconnect(*watch);
        startLanIfEnabled(*at, *controller);
    });
}

}  // namespace

void installAppServices(AppScope& scope) {
    installUnlessGiven(scope, contentStoreProvider,
                       [](AppScope& scope) { return std::make_shared<ContentStore>(appContentStore(scope)); });
    installUnlessGiven(scope, localApiServerFactoryProvider,
                       [](AppScope&) { return std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()); });
    installUnlessGiven(scope, localApiBackendProvider,
                       [](AppScope& scope) { return std::make_shared<LocalApiBackend>(makeHostApiBackend(scope)); });
    installUnlessGiven(scope, deviceProxyServerFactoryProvider, [](AppScope&) {
        return std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory());
    });
    installUnlessGiven(scope, deviceProxyLinkProvider, makeControllerProxyLink);
    installUnlessGiven(scope, deviceChatForwarderProvider,
                       [](AppScope&) { return std::make_shared<DeviceChatForwarder>(hostDeviceChatForwarder()); });
    installUnlessGiven(scope, hostLifecycleProvider, hostControllerLifecycle);
    installUnlessGiven(scope, chatToolKitProvider,
                       [](AppScope& scope) { return std::make_shared<ChatToolKit>(realChatToolKit(scope)); });
    installUnlessGiven(scope, sharedSkillSourceProvider, [](AppScope& scope) {
        return std::make_shared<SharedSkillSource>(librarySharedSkillSource(scope));
    });

    // The settings links join the same object before it is handed out, so a reader gets the
    // complete set.
    installUnlessGiven(scope, deviceScreenLinksProvider, [](AppScope& scope) {
        auto links = makeDeviceScreenLinks(scope);
        addSettingsLinks(*links, scope);
        return links;
    });

    startLanOnceLoaded(scope, scope.read(hostControllerProvider));
}

}  // namespace vorblen
