// The security configuration's JSON forms and the wrapping of the content key, sealed and opened
// through the real native library.
#include "app/store/security_config.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Called only by the test that seals and derives keys; those that merely read or write JSON run
// without the native library.
void useRealLibrary() {
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
}

// A complete slot holding the four fields a slot cannot do without (id, kind, salt, wrapped) and
// the optional ones, so a test can remove or damage one field and know that nothing else is at
// fault.
SecurityJson slotJson(const char* id) {
    return SecurityJson{{"id", id},
                        {"kind", "hello"},
                        {"name", "laptop"},
                        {"created", "2026-03-01T10:00:00.000Z"},
                        {"salt", "c2FsdA=="},
                        {"wrapped", "d3JhcHBlZA=="},
                        {"params", {{"key", "unlock-1"}}}};
}

// A bad value costs only its own field, which falls back to its default, while the rest of the
// configuration is still read. Each case patches one field to pin this down.
TEST(SecurityConfig, ReadsEachFieldLeniently) {
    struct Case {
        const char* name;
        SecurityJson patch;
        std::function<void(const SecurityConfig&)> check;
    };
    // The type counts as well as the value: 1.0 is no level and 1 is no boolean. Iterations of 0
    // give the default 600000 and 9000000 is capped at 4000000, yet 1 is kept, so a small positive
    // count is not raised. An idle time of 7 falls back to 0 although it is a number, while 15 is
    // accepted.
    const Case cases[] = {
        {"idle 7", {{"idleMinutes", 7}}, [](const SecurityConfig& c) { EXPECT_EQ(c.idleMinutes, 0); }},
        {"idle 15", {{"idleMinutes", 15}}, [](const SecurityConfig& c) { EXPECT_EQ(c.idleMinutes, 15); }},
        {"idle as text", {{"idleMinutes", "5"}}, [](const SecurityConfig& c) { EXPECT_EQ(c.idleMinutes, 0); }},
        {"iterations 0",
         {{"passwordIterations", 0}},
         [](const SecurityConfig& c) { EXPECT_EQ(c.passwordIterations, 600000); }},
        {"iterations 9,000,000",
         {{"passwordIterations", 9000000}},
         [](const SecurityConfig& c) { EXPECT_EQ(c.passwordIterations, 4000000); }},
        {"iterations 1",
         {{"passwordIterations", 1}},
         [](const SecurityConfig& c) { EXPECT_EQ(c.passwordIterations, 1); }},
        {"level 3", {{"level", 3}}, [](const SecurityConfig& c) { EXPECT_EQ(c.level, 0); }},
        {"level 2", {{"level", 2}}, [](const SecurityConfig& c) { EXPECT_EQ(c.level, 2); }},
        {"level 1.0", {{"level", 1.0}}, [](const SecurityConfig& c) { EXPECT_EQ(c.level, 0); }},
        {"lock 1", {{"lockEnabled", 1}}, [](const SecurityConfig& c) { EXPECT_FALSE(c.lockEnabled); }},
        {"lock true", {{"lockEnabled", true}}, [](const SecurityConfig& c) { EXPECT_TRUE(c.lockEnabled); }},
        {"revision text", {{"revision", "5"}}, [](const SecurityConfig& c) { EXPECT_EQ(c.revision, 0); }},
        {"blocked apps",
         {{"blockedApps", {"a", "", 3, "b"}}},
         [](const SecurityConfig& c) {
             // The empty text and the number are skipped one by one; the remaining names keep
             // their order.
             EXPECT_EQ(c.blockedApps, (std::vector<QString>{"a", "b"}));
         }},
        {"salt not base64",
         {{"passwordSalt", "not base64!"}},
         [](const SecurityConfig& c) { EXPECT_FALSE(c.passwordSalt.has_value()); }},
        {"slots without wrapped",
         {{"slots",
           {slotJson("a"), SecurityJson{{"id", "b"}, {"kind", "hello"}, {"salt", "c2FsdA=="}}, slotJson("c")}}},
         [](const SecurityConfig& c) {
             // Slot "b" lacks its wrapped key and is dropped alone, without taking its neighbours
             // along. The size is asserted because the next lines index into the list.
             ASSERT_EQ(c.keySlots.size(), 2u);
             EXPECT_EQ(c.keySlots[0].id, "a");
             EXPECT_EQ(c.keySlots[1].id, "c");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityJson json = {{"version", 1}};
        json.update(c.patch);
        const auto config = SecurityConfig::fromJson(json);
        ASSERT_TRUE(config.has_value());
        c.check(*config);
    }
    // Leniency ends at the outermost level: a value that is no object, or text that does not
    // parse, gives no configuration at all, not one full of defaults.
    EXPECT_FALSE(SecurityConfig::fromJson(SecurityJson::array()).has_value());
    EXPECT_FALSE(SecurityConfig::fromText("{no json").has_value());
}

TEST(KeySlot, ReadsWhatItCanAndDropsTheRest) {
    SecurityJson json = slotJson("a");
    json.erase("name");
    // An unreadable date falls back to the epoch and does not reject the slot, which can still
    // open the key without it.
    json["created"] = "yesterday";
    // Only text values survive in params, so "count" disappears while "key" and "blob" stay in
    // order.
    json["params"] = {{"key", "k"}, {"count", 3}, {"blob", "b"}};
    const auto slot = KeySlot::fromJson(json);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->name, QString());
    EXPECT_EQ(slot->created.toMSecsSinceEpoch(), 0);
    EXPECT_EQ(slot->params, (std::vector<std::pair<QString, QString>>{{"key", "k"}, {"blob", "b"}}));
    EXPECT_EQ(slot->salt, "salt");
    // Each field is removed from a fresh slot, so every one of the four is shown to be required by
    // itself.
    for (const char* needed : {"id", "kind", "salt", "wrapped"}) {
        SCOPED_TRACE(needed);
        SecurityJson without = slotJson("a");
        without.erase(needed);
        EXPECT_FALSE(KeySlot::fromJson(without).has_value());
    }
}

// Pins the written form: key order, the date format, and that reading the text and writing it
// again changes nothing.
TEST(SecurityConfig, WritesKeysInOrderAndCreatedInUtc) {
    SecurityConfig config;
    config.revision = 4;
    KeySlot slot;
    slot.id = "0123456789abcdef";
    slot.kind = slot_kind::kPhone;
    // 12:30 at five hours ahead of UTC has to be written as 07:30 with a Z.
    slot.created = QDateTime(QDate(2026, 3, 1), QTime(12, 30), QTimeZone(3600 * 5));
    slot.salt = std::string(32, '\1');
    slot.wrapped = "sealed";
    slot.params = {{"device", "ab"}};
    config.keySlots = {slot};
    const SecurityJson json = config.toJson();
    std::vector<std::string> keys;
    // The loop sees the keys in the order the JSON object holds them, so the comparison fails if
    // they are ever sorted or inserted differently.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // passwordSalt and passwordIndex are unset here and must be left out entirely, not written as
    // null.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "revision", "level", "blockedApps", "lockEnabled",
                                              "idleMinutes", "slots", "passwordIterations"}));
    std::vector<std::string> slotKeys;
    for (const auto& [key, value] : json["slots"][0].items()) slotKeys.push_back(key);
    EXPECT_EQ(slotKeys, (std::vector<std::string>{"id", "kind", "name", "created", "salt", "wrapped", "params"}));
    EXPECT_EQ(json["slots"][0]["created"], "2026-03-01T07:30:00.000Z");

    // The optional password fields are set only now, after the key list was checked without them,
    // so that the round trip covers them too.
    config.passwordSalt = std::string(32, '\2');
    config.passwordIndex = "index";
    const auto back = SecurityConfig::fromText(config.toText());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->toText(), config.toText());
    // Date equality compares instants, so the value read back in UTC equals the original with its
    // five-hour offset.
    EXPECT_EQ(back->keySlots[0].created, slot.created);
}

TEST(SecurityConfig, DerivedValues) {
    SecurityConfig config;
    KeySlot password;
    password.kind = slot_kind::kPassword;
    KeySlot hello;
    hello.kind = slot_kind::kHello;
    config.keySlots = {password, hello};
    // A password slot alone is not enough. Until the salt is present the slot is not counted
    // either, which leaves 1 for the hello slot; with the salt the count becomes 2.
    EXPECT_FALSE(config.hasPassword());  // no salt
    EXPECT_EQ(config.keyCount(), 1);
    config.passwordSalt = std::string(32, '\0');
    EXPECT_TRUE(config.hasPassword());
    EXPECT_EQ(config.keyCount(), 2);
    config.level = 2;
    // At level 2 an empty block list still means no firewall; one listed app turns it on.
    EXPECT_FALSE(config.firewall());
    config.blockedApps = {"x"};
    EXPECT_TRUE(config.firewall());
}

TEST(PasswordRoles, ReadsTextsOrNothing) {
    // Anything but an object reads as no roles, without an error.
    EXPECT_EQ(PasswordRoles::fromJson(SecurityJson("real")), PasswordRoles{});
    const auto roles = PasswordRoles::fromJson(SecurityJson{{"real", "a"}, {"decoy", nullptr}, {"destroy", 5}});
    EXPECT_EQ(roles, (PasswordRoles{QStringLiteral("a"), std::nullopt, std::nullopt}));
    // Unset roles are written as explicit nulls, so all three keys are present whatever was read;
    // the number 5 comes back as null.
    EXPECT_EQ(roles.toJson().dump(), R"({"real":"a","decoy":null,"destroy":null})");
}

TEST(SlotWrapping, OpensOnlyWithItsOwnSecret) {
    useRealLibrary();
    const std::string master = randomBytes(32);
    const std::string key = randomBytes(32);
    const KeySlot slot = makePasswordSlot("00000000000000aa", master, PasswordRole::decoy, key);
    const auto plain = openPasswordSlot(slot, master);
    ASSERT_TRUE(plain.has_value());
    // The plaintext is one role byte, 2 for decoy, followed by the 32-byte key, hence the
    // substr(1) below.
    EXPECT_EQ(static_cast<uint8_t>((*plain)[0]), 2);
    EXPECT_EQ(plain->substr(1), key);
    // A wrong secret is an expected outcome and gives an empty optional, not an exception.
    EXPECT_FALSE(openPasswordSlot(slot, randomBytes(32)).has_value());
    KeySlot renamed = slot;
    renamed.id = "00000000000000bb";  // the label differs
    EXPECT_FALSE(openPasswordSlot(renamed, master).has_value());

    // A password slot whose plaintext is not one role byte and a key does not open.
    KeySlot bare = slot;
    // Seals with the slot's own salt, label and derived key, so the secret is right and only the
    // content is wrong: 32 bytes where 33 are expected.
    const std::string label = passwordLabel(slot.id).toStdString();
    const std::string slotKey = deriveKey({.secret = master, .salt = slot.salt, .label = label});
    bare.wrapped = sealFile({.key = slotKey, .label = label, .plain = key});
    EXPECT_FALSE(openPasswordSlot(bare, master).has_value());

    const std::string secret = randomBytes(32);
    const KeySlot method = makeMethodSlot("00000000000000cc", slot_kind::kFido, "key", secret, key, {});
    // A method slot carries no role byte; the opened text is the key itself.
    EXPECT_EQ(openMethodSlot(method, secret), key);
    EXPECT_FALSE(openMethodSlot(method, randomBytes(32)).has_value());

    const PasswordRoles roles{QStringLiteral("r"), QStringLiteral("d"), std::nullopt};
    const std::string index = sealRoles(roles, key);
    EXPECT_EQ(openRoles(index, key), roles);
    // With the wrong key the roles come back empty, so a caller cannot tell this result from an
    // index without roles.
    EXPECT_EQ(openRoles(index, randomBytes(32)), PasswordRoles{});
}

}  // namespace
}  // namespace vorblen
