// The prompt library over the real system keyring: a gnome-keyring-daemon on a private session bus.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/host/lan/shared_prompt_library.h"
#include "app/store/system_secret_store.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;

// 8,000 CJK characters (3 bytes each in UTF-8), different for each seed.
QString longCjkText(int seed) {
    QString text;
    text.reserve(SharedPrompt::kMaxSystem);
    // The offset stays below 0x5000, so characters run from U+4E00 to U+9DFF: one QChar each,
    // clear of the surrogates. Seed 1 starts at 0x4E00 + 131 = U+4E83. As 7 shares no factor with
    // 0x5000, no character repeats within one text.
    for (int i = 0; i < SharedPrompt::kMaxSystem; ++i) text += QChar(0x4E00 + (seed * 131 + i * 7) % 0x5000);
    return text;
}

QString putBody(const QString& id, int n) {
    Json body{{"name", QStringLiteral("提示 %1").arg(n).toStdString()},
              {"description", QString(SharedPrompt::kMaxDescription, QChar(0x8BF4)).toStdString()},
              {"system", longCjkText(n).toStdString()}};
    // Left out when empty, which makes the call a creation; an "id" that is present but empty
    // would be answered with 404.
    if (!id.isEmpty()) body["id"] = id.toStdString();
    return QString::fromStdString(body.dump());
}

TEST(SharedPromptLibraryKeyring, FullLibraryComesBackFromTheKeyring) {
    test::KeyringSession keyring;
    auto store = std::make_shared<SystemSecretStore>();

    // 99 full prompts with a previous version each, stored as the library stores them.
    Json prompts = Json::array();
    // Stops at 99 so that one place is free: the first put below fills it and a later one meets
    // the limit.
    for (int n = 0; n < SharedPromptLibrary::kMaxPrompts - 1; ++n) {
        // The number becomes 16 hex digits padded with zeros, so n = 10 gives
        // "p-000000000000000a".
        SharedPrompt prompt{QStringLiteral("p-%1").arg(n, 16, 16, QLatin1Char('0')),
                            QStringLiteral("提示 %1").arg(n),
                            QString(),
                            longCjkText(n),
                            QStringLiteral("host"),
                            QDateTime::currentDateTimeUtc(),
                            nullptr};
        // Copied while previous is still null, so the earlier version carries no version of its
        // own.
        SharedPrompt older = prompt;
        older.system = longCjkText(n + 1000);
        prompt.previous = std::make_shared<const SharedPrompt>(older);
        prompts.push_back(prompt.toJson());
    }
    // The system texts alone come to 99 × 2 × 24,000 bytes, about 4.75 MB, hence the long time
    // limit here and on the calls below.
    runTask(store->write(SharedPromptLibrary::kSecretName, Json{{"version", 1}, {"prompts", prompts}}.dump()), 120s);

    Json listed;
    {
        SharedPromptLibrary library(store);
        // The hundredth, then a change of it: each write carries the whole full library.
        const HostAnswer created =
            runTask(library.handle(QStringLiteral("prompts.put"), putBody({}, 99), QStringLiteral("phone")), 120s);
        ASSERT_EQ(created.status, 200) << created.body.left(200).toStdString();
        const QString id = QString::fromStdString(Json::parse(created.body.toStdString())["id"]);
        const HostAnswer changed =
            runTask(library.handle(QStringLiteral("prompts.put"), putBody(id, 100), QStringLiteral("phone")), 120s);
        ASSERT_EQ(changed.status, 200) << changed.body.left(200).toStdString();
        const HostAnswer full = runTask(library.handle(QStringLiteral("prompts.put"), putBody({}, 101), {}), 120s);
        EXPECT_EQ(full.status, 409);
        listed = Json::parse(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body.toStdString());
    }
    ASSERT_EQ(listed["prompts"].size(), 100u);
    // The change to text 100 moved the text the prompt was created with, number 99, into its
    // previous version.
    EXPECT_EQ(listed["prompts"][99]["previous"]["system"], longCjkText(99).toStdString());

    // A new library on a new store object has no cached list, so this answer has to come out of
    // the keyring.
    SharedPromptLibrary reread(std::make_shared<SystemSecretStore>());
    const HostAnswer again = runTask(reread.handle(QStringLiteral("prompts.list"), {}, {}), 120s);
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(Json::parse(again.body.toStdString()) == listed) << "the list read back differs";
}

}  // namespace
}  // namespace vorblen
