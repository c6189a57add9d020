// The host's persisted settings (settings.json through the host store): which models are
// selected, the loopback API and host link with their ports and key, window close behaviour,
// engine and library folders, limits of the generation gate and measured device speeds.
//
// A value: reading is lenient (every field that is missing, of the wrong type or out of range
// takes its default; a new API key replaces a rejected one) and never fails; writing leaves out
// absent values and most defaults. The two ports cannot be changed through copyWith.
// No I/O; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "app/core/host_lifecycle.h"
#include "app/core/json_value.h"
#include "app/core/local_key.h"
#include "app/engine/engine_speed.h"

namespace vorblen {

// CloseBehavior (app/core/host_lifecycle.h): what closing the main window does: ask each time,
// hide to the tray (serving goes on), or quit.
QString closeBehaviorName(CloseBehavior value);
std::optional<CloseBehavior> closeBehaviorFromName(const QString& name);

inline constexpr int kDefaultLocalApiPort = 18250;
inline constexpr int kDefaultLanPort = 18251;
inline constexpr int kDefaultMaxReplyTokens = 8192;
// At most this many scan folders are remembered.
inline constexpr int kMaxScanFolders = 32;

// Keyed by deviceSpeedKey (model id, "|", device name).
using DeviceSpeeds = std::map<QString, DeviceSpeed>;

struct HostSettings {
    std::optional<QString> selectedModelId;
    bool localApiEnabled = false;
    int localApiPort = kDefaultLocalApiPort;
    QString localApiKey = newLocalKey();
    bool lanEnabled = false;
    int lanPort = kDefaultLanPort;
    CloseBehavior closeBehavior = CloseBehavior::ask;
    std::optional<QString> selectedImageModelId;
    std::optional<QString> imageEnginePath;  // the image server program the user chose
    QStringList scanFolders;
    bool allowDeviceModelSwitch = false;
    std::optional<int> maxConcurrent;             // 1..6; none: the gate's automatic limit
    int maxReplyTokens = kDefaultMaxReplyTokens;  // 0: no limit
    bool localApiModelSwitch = true;
    bool ollamaWithoutKey = false;
    DeviceSpeeds deviceSpeeds;
    bool remoteEnabled = false;
    std::optional<QString> libraryFolder;
    bool keepAwakeOnBattery = false;
    std::optional<QString> engine;  // preferred engine backend; none: automatic
    std::optional<QString> customEngineDir;

    static QString newLocalKey() { return vorblen::newLocalKey(); }

    // Any decoded value; one that is not an object gives the defaults (with a new key).
    static HostSettings fromJson(const Json& value);
    // "version" 1 first, then the members in the table's order.
    Json toJson() const;

    // Not given keeps a field. A clearable field takes an optional of its optional: to clear it
    // pass an empty inner value, `.maxConcurrent = std::optional<int>()`; `std::nullopt` itself
    // means "not given".
    struct Changes {
        std::optional<std::optional<QString>> selectedModelId{};
        std::optional<bool> localApiEnabled{};
        std::optional<QString> localApiKey{};
        std::optional<bool> lanEnabled{};
        std::optional<CloseBehavior> closeBehavior{};
        std::optional<std::optional<QString>> selectedImageModelId{};
        std::optional<std::optional<QString>> imageEnginePath{};
        std::optional<QStringList> scanFolders{};
        std::optional<bool> allowDeviceModelSwitch{};
        std::optional<std::optional<int>> maxConcurrent{};
        std::optional<int> maxReplyTokens{};
        std::optional<bool> localApiModelSwitch{};
        std::optional<bool> ollamaWithoutKey{};
        std::optional<DeviceSpeeds> deviceSpeeds{};
        std::optional<bool> remoteEnabled{};
        std::optional<std::optional<QString>> libraryFolder{};
        std::optional<bool> keepAwakeOnBattery{};
        std::optional<std::optional<QString>> engine{};
        std::optional<std::optional<QString>> customEngineDir{};
    };
    HostSettings copyWith(const Changes& changes) const;

    bool operator==(const HostSettings&) const = default;
};

// The form a stored "local_api_key" must have to be kept.
bool isAcceptedLocalApiKey(const QString& key);

}  // namespace vorblen
