/*
 * Checks how settings turn from JSON into a HostSettings and back, and how copyWith edits one.
 * Reading is driven by a table in which each case hands fromJson a few fields and checks what came
 * out. Writing is checked by the exact list of keys and then by a round trip that must compare
 * equal. The comparison covers the API key too, so a round trip fails if an accepted key is
 * replaced by a new one.
 */
#include "app/host/host_settings.h"

#include <functional>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// Collects the keys in iteration order, so a comparison with an expected array checks their order
// as well as their presence. The expected lists are not alphabetical and therefore match only if
// Json keeps insertion order.
Json keysOf(const Json& object) {
    Json keys = Json::array();
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// An entry without "garbled", which is read back as false.
Json speed(double gpu, double cpu) {
    return Json{{"gpu", gpu}, {"cpu", cpu}};
}

// An array is not an object, so every field takes its default.
TEST(HostSettings, DefaultsWriteOnlyTheFixedKeysWithANewKey) {
    const HostSettings defaults = HostSettings::fromJson(Json::array());
    EXPECT_TRUE(isAcceptedLocalApiKey(defaults.localApiKey));
    // Each fallback makes its own key; a constant default key would make these two equal.
    EXPECT_NE(HostSettings::fromJson(nullptr).localApiKey, defaults.localApiKey);
    const Json json = defaults.toJson();
    // Some booleans, such as lan_enabled, are written even when false. Others, such as
    // remote_enabled and api_model_switch, are missing here because they still have their
    // defaults.
    EXPECT_EQ(keysOf(json), Json::parse(R"(["version", "local_api_enabled", "local_api_port", "local_api_key",
        "lan_enabled", "lan_port", "close_behavior", "max_reply_tokens"])"));
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["local_api_port"], 18250);
    EXPECT_EQ(json["lan_port"], 18251);
    EXPECT_EQ(json["close_behavior"], "ask");
    EXPECT_EQ(json["max_reply_tokens"], 8192);
    // Equality includes localApiKey, so the generated key must itself pass the check made on
    // reading.
    EXPECT_EQ(HostSettings::fromJson(json), defaults);
}

TEST(HostSettings, ReadsEachFieldLeniently) {
    // One character too long for a path to be kept; 4095 is the longest that is.
    const QString longText(4096, QLatin1Char('a'));
    const QString longestText(4095, QLatin1Char('a'));
    Json fortyFolders = Json::array();
    for (int i = 0; i < 40; ++i) fortyFolders.push_back("/models/" + std::to_string(i));
    // Three of the first five entries are refused: the empty one, the number and the long text.
    Json mixedFolders = Json::array({"", "/a", 7, longText.toStdString(), "/b"});
    for (int i = 0; i < 40; ++i) mixedFolders.push_back("/more/" + std::to_string(i));
    Json seventySpeeds = Json::object();
    // Starting at 100 gives every id three digits, so m-100 to m-169 have the same order as text
    // and as numbers.
    for (int i = 0; i < 70; ++i) seventySpeeds["m-" + std::to_string(100 + i) + "|GPU"] = speed(i, 1);
    // Six entries, of which three are refused: the key of 1024 letters, the negative speed and the
    // speed given as text.
    Json mixedSpeeds = Json::object();
    mixedSpeeds[std::string(1024, 'k')] = speed(1, 1);
    mixedSpeeds[std::string(1023, 'k')] = speed(2, 1);
    mixedSpeeds["negative"] = speed(-1, 1);
    mixedSpeeds["text"] = Json{{"gpu", "1"}, {"cpu", 1}};
    mixedSpeeds["garbled yes"] = Json{{"gpu", 1}, {"cpu", 2}, {"garbled", "yes"}};
    mixedSpeeds["garbled"] = Json{{"gpu", 1}, {"cpu", 2}, {"garbled", true}};

    using Check = std::function<void(const HostSettings&)>;
    // The fields form a whole settings object for fromJson, so whatever a case leaves out has its
    // default when check runs.
    struct Case {
        const char* name;
        Json fields;
        Check check;
    };
    // Limits are tried from both sides: max_concurrent 6 is kept and 7 is not, and a key needs 16
    // characters after "vb-", so 15 are refused. A refused value gives the default, not the
    // nearest allowed value: 5000 reply tokens become 8192. The value 3.0 is refused for its type,
    // although 3 is in range.
    const Case cases[] = {
        {"max_concurrent 7 is automatic",
         {{"max_concurrent", 7}},
         [](auto& s) { EXPECT_EQ(s.maxConcurrent, std::nullopt); }},
        {"max_concurrent 0 is automatic",
         {{"max_concurrent", 0}},
         [](auto& s) { EXPECT_EQ(s.maxConcurrent, std::nullopt); }},
        {"max_concurrent 3.0 is automatic",
         {{"max_concurrent", 3.0}},
         [](auto& s) { EXPECT_EQ(s.maxConcurrent, std::nullopt); }},
        {"max_concurrent 6", {{"max_concurrent", 6}}, [](auto& s) { EXPECT_EQ(s.maxConcurrent, 6); }},
        {"max_reply_tokens 5000", {{"max_reply_tokens", 5000}}, [](auto& s) { EXPECT_EQ(s.maxReplyTokens, 8192); }},
        {"max_reply_tokens 0 means no limit",
         {{"max_reply_tokens", 0}},
         [](auto& s) { EXPECT_EQ(s.maxReplyTokens, 0); }},
        {"max_reply_tokens 32768", {{"max_reply_tokens", 32768}}, [](auto& s) { EXPECT_EQ(s.maxReplyTokens, 32768); }},
        {"port 1023",
         {{"local_api_port", 1023}, {"lan_port", 1023}},
         [](auto& s) {
             // 1023 is one below the lowest accepted port. Each port falls back to its own
             // default, so the two stay different.
             EXPECT_EQ(s.localApiPort, 18250);
             EXPECT_EQ(s.lanPort, 18251);
         }},
        {"port 65536",
         {{"local_api_port", 65536}, {"lan_port", 65536}},
         [](auto& s) {
             EXPECT_EQ(s.localApiPort, 18250);
             EXPECT_EQ(s.lanPort, 18251);
         }},
        {"ports 1024 and 65535",
         {{"local_api_port", 1024}, {"lan_port", 65535}},
         [](auto& s) {
             // Both ends of the port range are included.
             EXPECT_EQ(s.localApiPort, 1024);
             EXPECT_EQ(s.lanPort, 65535);
         }},
        {"40 scan folders keep the first 32",
         {{"scan_folders", fortyFolders}},
         [](auto& s) {
             // A wrong size leaves the lambda here, so last() is not called on an empty list.
             ASSERT_EQ(s.scanFolders.size(), 32);
             EXPECT_EQ(s.scanFolders.last(), QStringLiteral("/models/31"));
         }},
        {"empty, long and non-text folders are skipped and not counted",
         {{"scan_folders", mixedFolders}},
         [](auto& s) {
             // The folders /a and /b take two of the 32 places and 30 of the /more folders fill
             // the rest. If refused entries were counted, only 29 folders would remain.
             ASSERT_EQ(s.scanFolders.size(), 32);
             EXPECT_EQ(s.scanFolders.mid(0, 3),
                       (QStringList{QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/more/0")}));
         }},
        {"a key of three letters is replaced",
         {{"local_api_key", "abc"}},
         [](auto& s) {
             EXPECT_TRUE(isAcceptedLocalApiKey(s.localApiKey));
             EXPECT_NE(s.localApiKey, QStringLiteral("abc"));
         }},
        {"a key of 16 characters is kept",
         {{"local_api_key", "vb-abcdefghijklmnop"}},
         [](auto& s) { EXPECT_EQ(s.localApiKey, QStringLiteral("vb-abcdefghijklmnop")); }},
        {"a key of 15 characters is replaced",
         {{"local_api_key", "vb-abcdefghijklmno"}},
         [](auto& s) { EXPECT_NE(s.localApiKey, QStringLiteral("vb-abcdefghijklmno")); }},
        {"a key with a plus is replaced",
         {{"local_api_key", "vb-abcdefghijklmno+"}},
         [](auto& s) { EXPECT_NE(s.localApiKey, QStringLiteral("vb-abcdefghijklmno+")); }},
        {"close behaviour by name",
         {{"close_behavior", "background"}},
         [](auto& s) { EXPECT_EQ(s.closeBehavior, CloseBehavior::background); }},
        {"close behaviour in another case",
         {{"close_behavior", "Exit"}},
         [](auto& s) { EXPECT_EQ(s.closeBehavior, CloseBehavior::ask); }},
        {"booleans need their exact type",
         {{"local_api_enabled", 1},
          {"device_model_switch", "true"},
          {"api_model_switch", nullptr},
          {"remote_enabled", 1}},
         [](auto& s) {
             // Neither the number 1 nor the text "true" is converted. api_model_switch shows the
             // same from the other side: its default is true, and null must not turn it off.
             EXPECT_FALSE(s.localApiEnabled);
             EXPECT_FALSE(s.allowDeviceModelSwitch);
             EXPECT_TRUE(s.localApiModelSwitch);
             EXPECT_FALSE(s.remoteEnabled);
         }},
        {"booleans set",
         {{"lan_enabled", true}, {"api_model_switch", false}, {"keep_awake_on_battery", true}},
         [](auto& s) {
             EXPECT_TRUE(s.lanEnabled);
             EXPECT_FALSE(s.localApiModelSwitch);
             EXPECT_TRUE(s.keepAwakeOnBattery);
         }},
        {"engine names", {{"engine", "vulkan"}}, [](auto& s) { EXPECT_EQ(s.engine, QStringLiteral("vulkan")); }},
        {"engine in upper case", {{"engine", "Vulkan"}}, [](auto& s) { EXPECT_EQ(s.engine, std::nullopt); }},
        {"engine of 17 characters",
         {{"engine", "abcdefghijklmnopq"}},
         [](auto& s) { EXPECT_EQ(s.engine, std::nullopt); }},
        {"an empty image engine is kept, a long one is not",
         {{"image_engine", ""}, {"library_folder", ""}, {"custom_engine_dir", longText.toStdString()}},
         [](auto& s) {
             // A null QString equals an empty one, so this expects a path that is present but
             // empty. An empty library_folder becomes none instead.
             EXPECT_EQ(s.imageEnginePath, QString());
             EXPECT_EQ(s.libraryFolder, std::nullopt);
             EXPECT_EQ(s.customEngineDir, std::nullopt);
         }},
        {"folders of 4095 characters",
         {{"library_folder", longestText.toStdString()}, {"image_engine", longText.toStdString()}},
         [&](auto& s) {
             EXPECT_EQ(s.libraryFolder, longestText);
             EXPECT_EQ(s.imageEnginePath, std::nullopt);
         }},
        {"selected models are any text",
         {{"selected_model", ""}, {"selected_image_model", 5}},
         [](auto& s) {
             // An empty id stays present; only the value of the wrong type becomes none.
             EXPECT_EQ(s.selectedModelId, QString());
             EXPECT_EQ(s.selectedImageModelId, std::nullopt);
         }},
        {"70 device speeds keep the first 64",
         {{"device_speeds", seventySpeeds}},
         [](auto& s) {
             // The ids from m-100 to m-163 are 64, so m-164 is the first one left out.
             ASSERT_EQ(s.deviceSpeeds.size(), 64u);
             EXPECT_TRUE(s.deviceSpeeds.count(QStringLiteral("m-163|GPU")));
             EXPECT_FALSE(s.deviceSpeeds.count(QStringLiteral("m-164|GPU")));
         }},
        {"device speeds that are not accepted are skipped",
         {{"device_speeds", mixedSpeeds}},
         [](auto& s) {
             ASSERT_EQ(s.deviceSpeeds.size(), 3u);
             EXPECT_EQ(s.deviceSpeeds.at(QString(1023, QLatin1Char('k'))), (DeviceSpeed{2, 1, false}));
             // A "garbled" that is not a boolean costs only the flag, not the measured speeds
             // beside it.
             EXPECT_FALSE(s.deviceSpeeds.at(QStringLiteral("garbled yes")).garbled);
             EXPECT_TRUE(s.deviceSpeeds.at(QStringLiteral("garbled")).garbled);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT ends only the check it is in, so the remaining cases still run.
        c.check(HostSettings::fromJson(c.fields));
    }
}

// Gives every member except the generated key a value other than its default, so that toJson has
// to write them all.
TEST(HostSettings, WritesSetValuesAndReadsThemBack) {
    HostSettings s;
    s.selectedModelId = QStringLiteral("m-1");
    s.localApiEnabled = true;
    // Set directly, because Changes has no member for either port.
    s.localApiPort = 20000;
    s.lanEnabled = true;
    s.lanPort = 20001;
    s.closeBehavior = CloseBehavior::exit;
    s.selectedImageModelId = QStringLiteral("m-2");
    s.imageEnginePath = QStringLiteral("/opt/sd/sd-server");
    s.scanFolders = {QStringLiteral("/models")};
    s.allowDeviceModelSwitch = true;
    s.maxConcurrent = 3;
    // Zero means no limit and must survive the round trip without being taken for an absent value.
    s.maxReplyTokens = 0;
    s.localApiModelSwitch = false;
    s.ollamaWithoutKey = true;
    s.deviceSpeeds[deviceSpeedKey(QStringLiteral("m-1"), QStringLiteral("Radeon"))] = DeviceSpeed{12.5, 3, true};
    s.deviceSpeeds[QStringLiteral("m-2|Arc")] = DeviceSpeed{1, 2, false};
    s.remoteEnabled = true;
    s.libraryFolder = QStringLiteral("/library");
    s.keepAwakeOnBattery = true;
    s.engine = QStringLiteral("vulkan");
    s.customEngineDir = QStringLiteral("/engines/own");
    const Json json = s.toJson();
    // All 21 members follow "version". This is the order of writing, not of declaration:
    // device_speeds comes last.
    EXPECT_EQ(keysOf(json), Json::parse(R"(["version", "selected_model", "local_api_enabled", "local_api_port",
        "local_api_key", "lan_enabled", "lan_port", "close_behavior", "selected_image_model", "image_engine",
        "scan_folders", "device_model_switch", "max_concurrent", "max_reply_tokens", "api_model_switch",
        "ollama_without_key", "remote_enabled", "keep_awake_on_battery", "library_folder", "engine",
        "custom_engine_dir", "device_speeds"])"));
    EXPECT_EQ(json["api_model_switch"], false);
    EXPECT_EQ(json["device_speeds"]["m-1|Radeon"], Json::parse(R"({"gpu": 12.5, "cpu": 3.0, "garbled": true})"));
    // A false "garbled" is left out, and a missing one is read as false, so the round trip still
    // compares equal.
    EXPECT_EQ(keysOf(json["device_speeds"]["m-2|Arc"]), Json::parse(R"(["gpu", "cpu"])"));
    EXPECT_EQ(HostSettings::fromJson(json), s);
}

TEST(HostSettings, CopyWithKeepsWhatIsNotGivenAndClearsWhatIsGivenEmpty) {
    HostSettings s;
    s.selectedModelId = QStringLiteral("m-1");
    s.maxConcurrent = 2;
    s.engine = QStringLiteral("cpu");
    s.localApiPort = 20000;

    // Here std::nullopt empties the outer optional, which means not given, so the limit of 2
    // stays.
    const HostSettings kept = s.copyWith({.localApiEnabled = true, .maxConcurrent = std::nullopt});
    EXPECT_TRUE(kept.localApiEnabled);
    EXPECT_EQ(kept.maxConcurrent, 2);
    EXPECT_EQ(kept.selectedModelId, QStringLiteral("m-1"));
    EXPECT_EQ(kept.localApiPort, 20000);
    // A copy built on a fresh HostSettings would show a different key here.
    EXPECT_EQ(kept.localApiKey, s.localApiKey);

    // An empty inner optional still fills the outer one: the field is given, and its new value is
    // none.
    const HostSettings cleared = s.copyWith({.selectedModelId = std::optional<QString>(),
                                             .maxConcurrent = std::optional<int>(),
                                             .engine = std::optional<QString>()});
    EXPECT_EQ(cleared.selectedModelId, std::nullopt);
    EXPECT_EQ(cleared.maxConcurrent, std::nullopt);
    EXPECT_EQ(cleared.engine, std::nullopt);

    // A plain 5 fills both the outer and the inner optional.
    const HostSettings set = s.copyWith({.localApiKey = QStringLiteral("vb-0123456789abcdef"), .maxConcurrent = 5});
    EXPECT_EQ(set.maxConcurrent, 5);
    EXPECT_EQ(set.localApiKey, QStringLiteral("vb-0123456789abcdef"));
    EXPECT_EQ(s.copyWith({}), s);
}

}  // namespace
}  // namespace vorblen
