// The process-wide binding to libvorblen_ffi.so. NativeLib::init() loads the library once at
// start-up, checks that it was built from the same function table as this code (the content
// hash), and hands it the post function of the reply ports and the shutdown hook. Nothing unloads
// it: the library and the binding live until the process ends.
//
// The library is loaded by absolute path only, from beside the executable. Development builds
// (VORBLEN_DEV_LIBRARY_SEARCH) first try the folder named by VORBLEN_FFI_DIR or, without it,
// build/bin under the working directory.
//
// Exports are resolved by name on first use and kept; a missing one fails then, with the loader's
// text. Main thread only, like everything that uses the binding.
#pragma once

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cstdint>
#include <memory>

#include "vorblen_ffi.h"

namespace vorblen {

class NativeLibApi;  // the typed client built over the binding

// 0x8B45B23D read as a signed 32-bit number, as content_hash returns it.
inline constexpr int32_t kExpectedContentHash = -1958366659;
static_assert(kExpectedContentHash == static_cast<int32_t>(0x8B45B23Du));

inline constexpr char kNativeLibraryFileName[] = "libvorblen_ffi.so";
inline constexpr char kNativeLibraryDirVariable[] = "VORBLEN_FFI_DIR";
inline constexpr char kDevLibraryFolder[] = "build/bin";  // under the working directory

// The standard exports of the library, each resolved on its first use. Throws ArgumentError
// "Failed to lookup symbol 'name': " and the loader's text when the library lacks one.
class NativeBinding {
public:
    explicit NativeBinding(void* library) : m_library(library) {}
    NativeBinding(const NativeBinding&) = delete;
    NativeBinding& operator=(const NativeBinding&) = delete;

    decltype(&::content_hash) contentHash();
    decltype(&::dispatch_sync) dispatchSync();
    decltype(&::dispatch_async) dispatchAsync();
    decltype(&::vec_u8_new) vecU8New();
    decltype(&::vec_u8_resize) vecU8Resize();
    // Gives back an argument buffer that never reached a dispatcher (its encoding failed).
    decltype(&::vec_u8_free) vecU8Free();
    decltype(&::free_sync_result) freeSyncResult();
    decltype(&::store_post_object) storePostObject();
    decltype(&::init_host_api) initHostApi();
    decltype(&::create_shutdown_callback) createShutdownCallback();
    // The finalizer of posted result messages, which the reply ports give their bytes back with.
    decltype(&::free_posted_u8) freePostedU8();

    void* library() const { return m_library; }

private:
    void* m_library;
    decltype(&::content_hash) m_contentHash = nullptr;
    decltype(&::dispatch_sync) m_dispatchSync = nullptr;
    decltype(&::dispatch_async) m_dispatchAsync = nullptr;
    decltype(&::vec_u8_new) m_vecU8New = nullptr;
    decltype(&::vec_u8_resize) m_vecU8Resize = nullptr;
    decltype(&::vec_u8_free) m_vecU8Free = nullptr;
    decltype(&::free_sync_result) m_freeSyncResult = nullptr;
    decltype(&::store_post_object) m_storePostObject = nullptr;
    decltype(&::init_host_api) m_initHostApi = nullptr;
    decltype(&::create_shutdown_callback) m_createShutdownCallback = nullptr;
    decltype(&::free_posted_u8) m_freePostedU8 = nullptr;
};

// The handle reference-counting exports, resolved the same lazy way. The release functions may be
// called from any thread.
class NativeLibWire {
public:
    explicit NativeLibWire(void* library) : m_library(library) {}
    NativeLibWire(const NativeLibWire&) = delete;
    NativeLibWire& operator=(const NativeLibWire&) = delete;

    decltype(&::retain_device_connection) retainDeviceConnection();
    decltype(&::release_device_connection) releaseDeviceConnection();
    decltype(&::retain_host_server) retainHostServer();
    decltype(&::release_host_server) releaseHostServer();

private:
    void* m_library;
    decltype(&::retain_device_connection) m_retainDeviceConnection = nullptr;
    decltype(&::release_device_connection) m_releaseDeviceConnection = nullptr;
    decltype(&::retain_host_server) m_retainHostServer = nullptr;
    decltype(&::release_host_server) m_releaseHostServer = nullptr;
};

struct NativeLibOptions {
    QString libraryPath;                // open this file and search nowhere (tests)
    std::shared_ptr<NativeLibApi> api;  // a replacement of the API object (tests)
};

// Which file to open and how that came about, for diagnostics.
struct LibraryLocation {
    QString path;
    QString description;  // "by open(<path>)", with a note when a development candidate was missing
};

// The file beside the executable; with kDevelopmentSearch, first <overrideDir> (when not empty) or
// else <workingDir>/build/bin. Only the configured variant is compiled into the application.
template <bool kDevelopmentSearch>
LibraryLocation locateNativeLibrary(const QString& overrideDir, const QString& workingDir,
                                    const QString& executableDir);

class NativeLib {
public:
    static NativeLib& instance();

    // Fails with a StateError when already initialised (the first binding stays), with the loader's
    // error when the file cannot be opened, with a StateError naming both values when the content
    // hash differs (nothing further runs), and with an ArgumentError when content_hash or
    // store_post_object is missing.
    QCoro::Task<> init(NativeLibOptions options = {});

    bool isInitialized() const { return m_initialized; }
    // Throws the StateError of use before init(); every native operation calls it first.
    void ensureInitialized() const;

    // After init() only (else the StateError).
    NativeBinding& binding();
    NativeLibWire& wire();
    // The API object: the replacement given to init(), else the NativeLibApiImpl built there.
    const std::shared_ptr<NativeLibApi>& api() const;
    QString description() const;

    // Whether this build searches the development folders (decided where the library is built).
    static bool developmentSearch();

    // Where the search looks for "beside the executable" (a test cannot place files beside its
    // own executable).
    void setExecutableDirForTesting(QString dir) { m_executableDirForTesting = std::move(dir); }
    // Runs what the end of the application runs: the library's shutdown callback, then the end of
    // the reply ports.
    static void runShutdownHookForTesting();

private:
    NativeLib() = default;

    LibraryLocation locate() const;

    bool m_initialized = false;
    QString m_description;
    std::unique_ptr<NativeBinding> m_binding;
    std::unique_ptr<NativeLibWire> m_wire;
    std::shared_ptr<NativeLibApi> m_api;
    QString m_executableDirForTesting;
};

template <bool kDevelopmentSearch>
LibraryLocation locateNativeLibrary([[maybe_unused]] const QString& overrideDir,
                                    [[maybe_unused]] const QString& workingDir, const QString& executableDir) {
    const QString fileName = QString::fromLatin1(kNativeLibraryFileName);
    const QString beside = QDir(executableDir).absoluteFilePath(fileName);
    const auto described = [](const QString& path) { return QStringLiteral("by open(%1)").arg(path); };
    if constexpr (kDevelopmentSearch) {
        const QString folder = overrideDir.isEmpty()
                                   ? QDir(workingDir).absoluteFilePath(QString::fromLatin1(kDevLibraryFolder))
                                   : overrideDir;
        const QString candidate = QDir(folder).absoluteFilePath(fileName);
        if (QFileInfo(candidate).isFile()) {
            return {candidate, described(candidate)};
        }
        return {beside, described(beside) + QStringLiteral(" (tried %1: it does not exist)").arg(candidate)};
    } else {
        return {beside, described(beside)};
    }
}

}  // namespace vorblen
