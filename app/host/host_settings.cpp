/*
 * Turns the host settings into JSON and back, and makes changed copies of them. Reading is
 * tolerant: a value of the wrong type, out of range or too long is dropped and its field falls
 * back by itself, so one bad entry does not cost the rest. Writing leaves out unset values and
 * some switches at their usual setting, and reading supplies that same setting for an absent key.
 * The limits are applied on reading, while toJson and copyWith take the values as they are. Names
 * of the close behaviour go through one table in both directions.
 */
#include "app/host/host_settings.h"

#include <array>
#include <utility>

namespace vorblen {

namespace {

// Limits of stored values.
constexpr qsizetype kMaxPathLength = 4095;
constexpr int kMaxDeviceSpeeds = 64;
constexpr qsizetype kMaxDeviceSpeedKeyLength = 1023;
constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;
constexpr int kMinLocalKeyTail = 16;
// A stored reply limit must equal one of these; nothing is rounded to the nearest.
constexpr std::array<int, 6> kReplyTokenChoices = {2048, 4096, 8192, 16384, 32768, 0};

constexpr std::array<std::pair<CloseBehavior, const char*>, 3> kCloseBehaviors = {{
    {CloseBehavior::ask, "ask"},
    {CloseBehavior::background, "background"},
    {CloseBehavior::exit, "exit"},
}};

const Json& member(const Json& object, const char* key) {
    return jsonMember(object, key);
}

// For switches that must be off unless plainly turned on: a number 1 or the text "true" does not
// count.
bool exactlyTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// None tells a wrong type from a stored false, so the caller can supply its own default.
std::optional<bool> boolean(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

// Both bounds are inclusive and count UTF-16 units, as QString does. Text that is too long is
// refused and not cut, since a shortened path would name something else.
std::optional<QString> textOfLength(const Json& value, qsizetype low, qsizetype high) {
    auto text = jsonText(value);
    if (!text || text->size() < low || text->size() > high) return std::nullopt;
    return text;
}

std::optional<int> port(const Json& value) {
    const auto n = jsonIntegerIn(value, kMinPort, kMaxPort);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

// Accepts 1 to 16 lower-case ASCII letters or digits, so "cpu2" passes while "CPU" and "a-b" do
// not.
bool isEngineName(const QString& name) {
    if (name.isEmpty() || name.size() > 16) return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9'))) return false;
    }
    return true;
}

bool isKeyCharacter(char16_t u) {
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
}

QStringList scanFoldersFrom(const Json& value) {
    QStringList folders;
    if (!value.is_array()) return folders;
    for (const Json& entry : value) {
        // The limit counts accepted folders. Entries of the wrong type or length are skipped and
        // take no place.
        if (folders.size() == kMaxScanFolders) break;
        if (auto folder = textOfLength(entry, 1, kMaxPathLength)) folders << *folder;
    }
    return folders;
}

DeviceSpeeds deviceSpeedsFrom(const Json& value) {
    DeviceSpeeds speeds;
    if (!value.is_object()) return speeds;
    int taken = 0;
    for (const auto& [key, entry] : value.items()) {
        // As with the folders, only valid entries count towards the limit, so unreadable ones do
        // not crowd out good ones.
        if (taken == kMaxDeviceSpeeds) break;
        const QString name = QString::fromStdString(key);
        if (name.size() > kMaxDeviceSpeedKeyLength) continue;
        const auto speed = DeviceSpeed::fromJson(entry);
        if (!speed) continue;
        speeds.insert_or_assign(name, *speed);
        ++taken;
    }
    return speeds;
}

}  // namespace

// A value that is not in the table is written as "ask", which is also what an unknown name is read
// as.
QString closeBehaviorName(CloseBehavior value) {
    for (const auto& [behavior, name] : kCloseBehaviors) {
        if (behavior == value) return QString::fromLatin1(name);
    }
    return QStringLiteral("ask");
}

std::optional<CloseBehavior> closeBehaviorFromName(const QString& name) {
    for (const auto& [behavior, text] : kCloseBehaviors) {
        if (name == QLatin1String(text)) return behavior;
    }
    return std::nullopt;
}

// Wants the prefix and at least 16 characters from the allowed set after it, so 19 in all: "vb-"
// with 15 more is refused. The check of the characters starts behind the prefix.
bool isAcceptedLocalApiKey(const QString& key) {
    if (!key.startsWith(QLatin1String("vb-")) || key.size() < 3 + kMinLocalKeyTail) return false;
    for (qsizetype i = 3; i < key.size(); ++i) {
        if (!isKeyCharacter(key[i].unicode())) return false;
    }
    return true;
}

// Anything but an object gives the default settings. Fields are read independently of each other
// and in no needed order.
HostSettings HostSettings::fromJson(const Json& value) {
    HostSettings s;
    if (!value.is_object()) return s;
    s.selectedModelId = jsonText(member(value, "selected_model"));
    s.localApiEnabled = boolean(member(value, "local_api_enabled")).value_or(false);
    s.localApiPort = port(member(value, "local_api_port")).value_or(kDefaultLocalApiPort);
    // A key that is not accepted leaves the field at its default and is not carried over.
    if (const auto key = jsonText(member(value, "local_api_key")); key && isAcceptedLocalApiKey(*key)) {
        s.localApiKey = *key;
    }
    s.lanEnabled = boolean(member(value, "lan_enabled")).value_or(false);
    s.lanPort = port(member(value, "lan_port")).value_or(kDefaultLanPort);
    if (const auto name = jsonText(member(value, "close_behavior"))) {
        s.closeBehavior = closeBehaviorFromName(*name).value_or(CloseBehavior::ask);
    }
    s.selectedImageModelId = jsonText(member(value, "selected_image_model"));
    s.imageEnginePath = textOfLength(member(value, "image_engine"), 0, kMaxPathLength);
    s.scanFolders = scanFoldersFrom(member(value, "scan_folders"));
    s.allowDeviceModelSwitch = exactlyTrue(member(value, "device_model_switch"));
    // Numbers outside 1 to 6 are dropped and not clamped: a stored 8 leaves the limit as it was by
    // default.
    if (const auto limit = jsonIntegerIn(member(value, "max_concurrent"), 1, 6)) {
        s.maxConcurrent = static_cast<int>(*limit);
    }
    if (const auto tokens = jsonInteger(member(value, "max_reply_tokens"))) {
        // A stored 4096 is taken, while 5000 matches no choice and keeps the default.
        for (const int choice : kReplyTokenChoices) {
            if (*tokens == choice) s.maxReplyTokens = choice;
        }
    }
    const Json& apiSwitch = member(value, "api_model_switch");
    // The opposite of exactlyTrue: the switch is on unless a plain false is stored, so an absent
    // key or a wrong type leaves it on. toJson therefore writes it only when it is off.
    s.localApiModelSwitch = !(apiSwitch.is_boolean() && !apiSwitch.get<bool>());
    s.ollamaWithoutKey = exactlyTrue(member(value, "ollama_without_key"));
    s.deviceSpeeds = deviceSpeedsFrom(member(value, "device_speeds"));
    s.remoteEnabled = exactlyTrue(member(value, "remote_enabled"));
    s.libraryFolder = textOfLength(member(value, "library_folder"), 1, kMaxPathLength);
    s.keepAwakeOnBattery = exactlyTrue(member(value, "keep_awake_on_battery"));
    if (const auto engine = jsonText(member(value, "engine")); engine && isEngineName(*engine)) {
        s.engine = *engine;
    }
    s.customEngineDir = textOfLength(member(value, "custom_engine_dir"), 1, kMaxPathLength);
    return s;
}

Json HostSettings::toJson() const {
    Json json = Json::object();
    // Written for the format as a whole; fromJson does not look at it.
    json["version"] = 1;
    if (selectedModelId) json["selected_model"] = utf8(*selectedModelId);
    json["local_api_enabled"] = localApiEnabled;
    json["local_api_port"] = localApiPort;
    json["local_api_key"] = utf8(localApiKey);
    json["lan_enabled"] = lanEnabled;
    json["lan_port"] = lanPort;
    json["close_behavior"] = utf8(closeBehaviorName(closeBehavior));
    if (selectedImageModelId) json["selected_image_model"] = utf8(*selectedImageModelId);
    if (imageEnginePath) json["image_engine"] = utf8(*imageEnginePath);
    if (!scanFolders.isEmpty()) {
        Json folders = Json::array();
        for (const QString& folder : scanFolders) folders.push_back(utf8(folder));
        json["scan_folders"] = std::move(folders);
    }
    // Written only when on, because exactlyTrue reads an absent key as off. The other switches
    // written this way rely on the same rule.
    if (allowDeviceModelSwitch) json["device_model_switch"] = true;
    if (maxConcurrent) json["max_concurrent"] = *maxConcurrent;
    json["max_reply_tokens"] = maxReplyTokens;
    if (!localApiModelSwitch) json["api_model_switch"] = false;
    if (ollamaWithoutKey) json["ollama_without_key"] = true;
    if (remoteEnabled) json["remote_enabled"] = true;
    if (keepAwakeOnBattery) json["keep_awake_on_battery"] = true;
    if (libraryFolder) json["library_folder"] = utf8(*libraryFolder);
    if (engine) json["engine"] = utf8(*engine);
    if (customEngineDir) json["custom_engine_dir"] = utf8(*customEngineDir);
    if (!deviceSpeeds.empty()) {
        Json speeds = Json::object();
        for (const auto& [key, speed] : deviceSpeeds) speeds[utf8(key)] = speed.toJson();
        json["device_speeds"] = std::move(speeds);
    }
    return json;
}

// Starts from a full copy and replaces what the changes carry. The tests ask whether a change is
// present and not what it holds, so a change to false or 0 is applied too. The two ports are not
// among the changes and keep their values.
HostSettings HostSettings::copyWith(const Changes& c) const {
    HostSettings s = *this;
    if (c.selectedModelId) s.selectedModelId = *c.selectedModelId;
    if (c.localApiEnabled) s.localApiEnabled = *c.localApiEnabled;
    if (c.localApiKey) s.localApiKey = *c.localApiKey;
    if (c.lanEnabled) s.lanEnabled = *c.lanEnabled;
    if (c.closeBehavior) s.closeBehavior = *c.closeBehavior;
    if (c.selectedImageModelId) s.selectedImageModelId = *c.selectedImageModelId;
    if (c.imageEnginePath) s.imageEnginePath = *c.imageEnginePath;
    if (c.scanFolders) s.scanFolders = *c.scanFolders;
    if (c.allowDeviceModelSwitch) s.allowDeviceModelSwitch = *c.allowDeviceModelSwitch;
    if (c.maxConcurrent) s.maxConcurrent = *c.maxConcurrent;
    if (c.maxReplyTokens) s.maxReplyTokens = *c.maxReplyTokens;
    if (c.localApiModelSwitch) s.localApiModelSwitch = *c.localApiModelSwitch;
    if (c.ollamaWithoutKey) s.ollamaWithoutKey = *c.ollamaWithoutKey;
    if (c.deviceSpeeds) s.deviceSpeeds = *c.deviceSpeeds;
    if (c.remoteEnabled) s.remoteEnabled = *c.remoteEnabled;
    if (c.libraryFolder) s.libraryFolder = *c.libraryFolder;
    if (c.keepAwakeOnBattery) s.keepAwakeOnBattery = *c.keepAwakeOnBattery;
    if (c.engine) s.engine = *c.engine;
    if (c.customEngineDir) s.customEngineDir = *c.customEngineDir;
    return s;
}

}  // namespace vorblen
