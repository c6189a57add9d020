/*
 * Loads the native library, checks that it belongs to this build of the application and binds its
 * exports. init() opens the file, compares the content hashes, connects the library to the reply
 * ports and registers the shutdown hook; only then does it fill the members that the accessors
 * return. Exports are looked up on first use and kept in one slot each. The shutdown state is
 * global because the hook is a plain function that receives no object.
 */
#include "app/bridge/native_lib.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QtGlobal>

#include <dlfcn.h>

#include "app/bridge/native_lib_api.h"
#include "app/bridge/reply_ports.h"
#include "app/core/errors.h"

namespace vorblen {
namespace {

VorblenShutdownCallback g_shutdownCallback = nullptr;
bool g_shutdownHookRegistered = false;
bool g_shutdownHookRan = false;

// Once, on the main thread, as the application object goes: the library stops posting (it waits
// for posts in flight), then the ports release what they still hold.
void runShutdownHook() {
    // Both aboutToQuit and the post-routine may lead here; the flag turns the second run into a
    // no-op.
    if (g_shutdownHookRan) return;
    g_shutdownHookRan = true;
    if (g_shutdownCallback) g_shutdownCallback(nullptr);
    ReplyPorts::instance().shutdown();
}

void registerShutdownHook(VorblenShutdownCallback callback) {
    g_shutdownCallback = callback;
    g_shutdownHookRegistered = true;
    // aboutToQuit comes first when the event loop ran; the post-routine covers an application
    // object that is destroyed without it.
    if (auto* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, &runShutdownHook);
    }
    qAddPostRoutine(&runShutdownHook);
}

QString loaderError() {
    // dlerror() clears the error as it returns it, so this must be called once, straight after the
    // failure. The text is copied at once because the loader owns its buffer.
    const char* text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown loader error");
}

// A missing export at start-up usually means the wrong file was loaded: say which one.
ArgumentError withLoadingHint(const ArgumentError& error, const QString& description) {
    return ArgumentError(error.message() + QStringLiteral("\nThe native library may not have been loaded correctly."
                                                          "\nIt was loaded %1.")
                                               .arg(description));
}

// Resolves an export on its first use and keeps it.
template <typename Function>
Function resolve(void* library, Function& slot, const char* name) {
    // A failed lookup leaves the slot null, so a later call tries again.
    if (!slot) {
        // Clears any older error, so that the message below belongs to this lookup.
        dlerror();
        void* address = dlsym(library, name);
        if (!address) {
            throw ArgumentError(
                QStringLiteral("Failed to lookup symbol '%1': %2").arg(QString::fromLatin1(name), loaderError()));
        }
        slot = reinterpret_cast<Function>(address);
    }
    return slot;
}

// For a program at /opt/app/bin/tool, the link yields that path and the result is /opt/app/bin.
QString executableDir() {
    const QString executable = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (executable.isEmpty()) {
        // Never fall back to a relative path: that would load code from the working directory.
        throw ArgumentError(QStringLiteral("Failed to find the executable's folder through /proc/self/exe"));
    }
    return QFileInfo(executable).absolutePath();
}

}  // namespace

// The function type comes from the C declaration and the address from the string. The compiler
// does not check that the two name the same export, so they must be changed together; this holds
// for the accessors below too.
decltype(&::content_hash) NativeBinding::contentHash() {
    return resolve(m_library, m_contentHash, "content_hash");
}
decltype(&::dispatch_sync) NativeBinding::dispatchSync() {
    return resolve(m_library, m_dispatchSync, "dispatch_sync");
}
decltype(&::dispatch_async) NativeBinding::dispatchAsync() {
    return resolve(m_library, m_dispatchAsync, "dispatch_async");
}
decltype(&::vec_u8_new) NativeBinding::vecU8New() {
    return resolve(m_library, m_vecU8New, "vec_u8_new");
}
decltype(&::vec_u8_resize) NativeBinding::vecU8Resize() {
    return resolve(m_library, m_vecU8Resize, "vec_u8_resize");
}
decltype(&::vec_u8_free) NativeBinding::vecU8Free() {
    return resolve(m_library, m_vecU8Free, "vec_u8_free");
}
decltype(&::free_sync_result) NativeBinding::freeSyncResult() {
    return resolve(m_library, m_freeSyncResult, "free_sync_result");
}
decltype(&::store_post_object) NativeBinding::storePostObject() {
    return resolve(m_library, m_storePostObject, "store_post_object");
}
decltype(&::init_host_api) NativeBinding::initHostApi() {
    return resolve(m_library, m_initHostApi, "init_host_api");
}
decltype(&::create_shutdown_callback) NativeBinding::createShutdownCallback() {
    return resolve(m_library, m_createShutdownCallback, "create_shutdown_callback");
}
decltype(&::free_posted_u8) NativeBinding::freePostedU8() {
    return resolve(m_library, m_freePostedU8, "free_posted_u8");
}

decltype(&::retain_device_connection) NativeLibWire::retainDeviceConnection() {
    return resolve(m_library, m_retainDeviceConnection, "retain_device_connection");
}
decltype(&::release_device_connection) NativeLibWire::releaseDeviceConnection() {
    return resolve(m_library, m_releaseDeviceConnection, "release_device_connection");
}
decltype(&::retain_host_server) NativeLibWire::retainHostServer() {
    return resolve(m_library, m_retainHostServer, "retain_host_server");
}
decltype(&::release_host_server) NativeLibWire::releaseHostServer() {
    return resolve(m_library, m_releaseHostServer, "release_host_server");
}

NativeLib& NativeLib::instance() {
    static auto* lib = new NativeLib();  // lives as long as the library it binds: to the end
    return *lib;
}

bool NativeLib::developmentSearch() {
#if VORBLEN_DEV_LIBRARY_SEARCH
    return true;
#else
    return false;
#endif
}

LibraryLocation NativeLib::locate() const {
    // A folder set for testing takes the place of the executable's own, which is then not looked
    // up.
    const QString besideDir = m_executableDirForTesting.isEmpty() ? executableDir() : m_executableDirForTesting;
#if VORBLEN_DEV_LIBRARY_SEARCH
    // Only a build with the development search passes on the environment variable and the working
    // directory. Other builds pass empty strings, so neither can influence where the library is
    // looked for.
    return locateNativeLibrary<true>(qEnvironmentVariable(kNativeLibraryDirVariable), QDir::currentPath(), besideDir);
#else
    return locateNativeLibrary<false>({}, {}, besideDir);
#endif
}

QCoro::Task<> NativeLib::init(NativeLibOptions options) {
    // As init() is a coroutine, this exception and the later ones reach the caller when it awaits
    // the task.
    if (m_initialized) {
        throw StateError(QStringLiteral("The native bridge must not be initialized twice"));
    }

    // A path given in the options skips the search altogether.
    const LibraryLocation location =
        options.libraryPath.isEmpty()
            ? locate()
            : LibraryLocation{options.libraryPath, QStringLiteral("by open(%1)").arg(options.libraryPath)};
    // Drops an older loader error first. RTLD_NOW makes an unresolved symbol fail here instead of
    // at some later call, and RTLD_LOCAL keeps the exports out of the global symbol scope.
    dlerror();
    // Never unloaded: the library's threads run its code until the process ends.
    void* library = dlopen(QFile::encodeName(location.path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        throw ArgumentError(
            QStringLiteral("Failed to load dynamic library '%1': %2").arg(location.path, loaderError()));
    }

    // Kept in a local until everything has succeeded: if a step below throws, the object still
    // counts as not initialised.
    auto binding = std::make_unique<NativeBinding>(library);

    int32_t actual = 0;
    try {
        // The first call resolves the export, the second runs it. This comes before the other
        // exports are called, because their signatures can be relied on only when both sides
        // match.
        actual = binding->contentHash()();
    } catch (const ArgumentError& error) {
        throw withLoadingHint(error, location.description);
    }
    if (actual != kExpectedContentHash) {
        throw StateError(QStringLiteral("Content hash of the application (%1) differs from the native library's "
                                        "(%2): the code of the two sides is out of sync; rebuild them together")
                             .arg(kExpectedContentHash)
                             .arg(actual));
    }

    auto wire = std::make_unique<NativeLibWire>(library);
    std::shared_ptr<NativeLibApi> api = std::move(options.api);
    // An API object from the options is used as it is, though the library is still loaded and
    // checked. The binding and wire objects are moved into members later by pointer, so references
    // to them taken here stay valid.
    if (!api) {
        api = std::make_shared<NativeLibApiImpl>(*binding, *wire, ReplyPorts::instance());
    }

    decltype(&::store_post_object) storePost = nullptr;
    try {
        // Looked up inside a try block so that a missing export is reported together with the
        // place the library was loaded from.
        storePost = binding->storePostObject();
    } catch (const ArgumentError& error) {
        throw withLoadingHint(error, location.description);
    }
    // The ports must be able to give bytes back before the library can post any.
    ReplyPorts& ports = ReplyPorts::instance();
    ports.setRelease(binding->freePostedU8());
    storePost(&ReplyPorts::postToInstance);
    binding->initHostApi()(nullptr);
    // The hook belongs to the process and not to this object, so it is registered at most once.
    if (!g_shutdownHookRegistered) {
        registerShutdownHook(binding->createShutdownCallback()());
    }

    m_description = location.description;
    m_binding = std::move(binding);
    m_wire = std::move(wire);
    m_api = std::move(api);
    // Set last, when all members the accessors hand out are filled. Nothing above suspends, so the
    // event loop does not run in between.
    m_initialized = true;
    co_return;
}

void NativeLib::ensureInitialized() const {
    if (!m_initialized) {
        throw StateError(QStringLiteral("The native bridge is not initialized: await NativeLib::init() first"));
    }
}

NativeBinding& NativeLib::binding() {
    ensureInitialized();
    return *m_binding;
}

NativeLibWire& NativeLib::wire() {
    ensureInitialized();
    return *m_wire;
}

const std::shared_ptr<NativeLibApi>& NativeLib::api() const {
    ensureInitialized();
    return m_api;
}

// Needs no initialisation, unlike the accessors above; before init() it returns the member's
// initial value.
QString NativeLib::description() const {
    return m_description;
}

// Sets the same flag as the real hook, so the application's own quit does nothing more afterwards.
void NativeLib::runShutdownHookForTesting() {
    runShutdownHook();
}

}  // namespace vorblen
