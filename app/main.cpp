// The application's entry: what runs between the program's window and the first screen.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/bridge/native_lib.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/app_prefs.h"
#include "app/core/app_scope.h"
#include "app/core/device_proxy_server.h"
#include "app/core/errors.h"
#include "app/core/launched_at_login.h"
#include "app/core/native_licenses.h"
#include "app/core/packaged_install.h"
#include "app/core/pickers.h"
#include "app/gateway/device_proxy_server.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/store/content_store.h"
#include "app/store/phone_key_broker.h"
#include "app/store/unlock_method.h"
#include "app/vorblen_app.h"

namespace vorblen {

namespace {

constexpr int32_t kSealFileFunction = 46;

// The library's argument buffer, written in place: the key is never copied into our memory.
class LibraryBuffer : public WireSink {
public:
    LibraryBuffer(NativeBinding& binding, int32_t capacity)
        : m_binding(binding), m_data(binding.vecU8New()(capacity)), m_capacity(capacity) {}

    void append(std::string_view bytes) override {
        const auto needed = m_length + static_cast<int64_t>(bytes.size());
        if (needed > m_capacity) {
            if (needed > INT32_MAX) throw RangeError(QStringLiteral("Argument message too long"));
            const auto grown =
                static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(needed, 2 * int64_t{m_capacity})));
            m_data = m_binding.vecU8Resize()(m_data, m_capacity, grown);
            m_capacity = grown;
        }
        std::memcpy(m_data + m_length, bytes.data(), bytes.size());
        m_length = static_cast<int32_t>(needed);
    }

    uint8_t* data() const { return m_data; }
    int32_t capacity() const { return m_capacity; }
    int32_t length() const { return m_length; }

private:
    NativeBinding& m_binding;
    uint8_t* m_data;
    int32_t m_capacity;
    int32_t m_length = 0;
};

// Seals through the function table, the way the typed client will once it exists.
std::string sealFileThroughBridge(const SealArguments& args) {
    NativeBinding& binding = NativeLib::instance().binding();
    const std::string label = args.label.toStdString();
    const int64_t size = 12 + int64_t(args.key.size()) + int64_t(label.size()) + int64_t(args.plain.size());
    LibraryBuffer buffer(binding, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
    WireWriter(buffer).bytes(args.key).text(label).bytes(args.plain);
    // The dispatcher takes the buffer, whatever the outcome.
    const VorblenSyncResult result =
        binding.dispatchSync()(kSealFileFunction, buffer.data(), buffer.capacity(), buffer.length());
    const auto freeResult = binding.freeSyncResult();
    try {
        const ResultMessage reply = readResultMessage(
            std::string_view(reinterpret_cast<const char*>(result.ptr), static_cast<size_t>(result.len)));
        if (reply.action != ResultAction::success) {
            throw std::runtime_error(WireReader(reply.payload).text());
        }
        std::string sealed = WireReader(reply.payload).bytes();
        freeResult(result);
        return sealed;
    } catch (...) {
        freeResult(result);
        throw;
    }
}

}  // namespace

QCoro::Task<bool> macLaunchedAtLogin() {
    co_return false;
}

QCoro::Task<> appMain(QStringList args, AppHost& host) {
    // The program made the application object: the toolkit is bound.
    LicenseRegistry::addCollector(&bundledLicenses);
    packagedInstall = args.contains(QStringLiteral("--msix"));
    co_await MacFileAccess::restore();
    co_await NativeLib::instance().init();
    const AppPrefs prefs = co_await loadAppPrefs();
    bool launchedAtLogin = args.contains(QStringLiteral("--autostart"));
    if (!launchedAtLogin) launchedAtLogin = co_await macLaunchedAtLogin();  // not inside ||: GCC 12 fails on it

    auto scope = std::make_unique<AppScope>();
    scope->overrideWith(contentStoreProvider, [](AppScope& scope) {
        return std::make_shared<ContentStore>(appContentStore(scope, &sealFileThroughBridge));
    });
    // The proxy settings make their server over the loopback gateway.
    scope->overrideWithValue(deviceProxyServerFactoryProvider,
                             std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory()));
    // The host's local API is the loopback gateway's, over the host's own backend.
    scope->overrideWithValue(localApiServerFactoryProvider,
                             std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()));
    scope->overrideWith(localApiBackendProvider,
                        [](AppScope& scope) { return std::make_shared<LocalApiBackend>(makeHostApiBackend(scope)); });
    // A paired phone can hold a key slot: its key arrives through the host's unlock calls.
    scope->overrideWith(unlockMethodsProvider, [](AppScope& scope) {
        auto methods = std::make_shared<UnlockMethods>();
        (*methods)[QStringLiteral("phone")] =
            std::make_shared<PhoneUnlock>(scope.shared(phoneKeyBrokerProvider), scope.read(phoneKeyTimeoutProvider));
        return methods;
    });
    scope->overrideWithValue(initialAppPrefsProvider, std::make_shared<AppPrefs>(prefs));
    scope->overrideWithValue(launchedAtLoginProvider, std::make_shared<bool>(launchedAtLogin));
    host.setRoot(new VorblenApp(std::move(scope)));
}

}  // namespace vorblen
