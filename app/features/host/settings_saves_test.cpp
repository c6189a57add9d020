// What the Settings page's choices leave on disk, read back by a store of its own over the same
// folder, and what a save that fails leaves shown: the stored value, the failure logged.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/features/host/settings_page.h"
#include "app/host/host_store.h"
#include "app/ui/setting_rows.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_print.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

class SettingsSavesTest : public test::HostScreensTest {
protected:
    SettingsPage* page(SettingsTab tab) {
        host();
        QWidget* parent = root({900, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new SettingsPage(*harness.scope, parent);
        layout->addWidget(built);
        parent->show();
        built->selectTab(tab);
        settleSaves();
        return built;
    }
    static void settleSaves() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Opens the row's list from the keyboard and picks the option `steps` rows further down.
    static void choose(OptionRow* row, int steps) {
        ASSERT_NE(row, nullptr);
        QTest::keyClick(row->selectFace(), Qt::Key_Return);
        QWidget* list = nullptr;
        ASSERT_TRUE(test::spinUntil([&] {
            list = row->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
            return list != nullptr && list->isVisible();
        }));
        for (int i = 0; i < steps; ++i) QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_TRUE(test::spinUntil([&] { return !row->selectFace()->isOpen(); }));
    }
    HostSettings readBack() {
        HostStore store(harness.dir.path(), harness.cipher);
        return test::runTask(store.loadSettings());
    }
    QByteArray settingsBytes() const {
        QFile file(QDir(harness.dir.path()).filePath(QStringLiteral("settings.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(SettingsSavesTest, ChoicesReadBackFromDiskAndAutoStoresNoLimit) {
    SettingsPage* built = page(SettingsTab::connections);
    auto* concurrent = built->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
    choose(concurrent, 3);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->maxConcurrent == 3; }));
    EXPECT_EQ(readBack().maxConcurrent, 3);
    choose(concurrent, 4);
    ASSERT_TRUE(test::spinUntil([&] { return !host().state().settings->maxConcurrent; }));
    EXPECT_FALSE(readBack().maxConcurrent.has_value());
    EXPECT_FALSE(settingsBytes().contains("max_concurrent"));  // plain or sealed, the key is gone

    choose(built->findChild<OptionRow*>(QStringLiteral("max-reply-tokens")), 2);  // 8192 -> 32768
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->maxReplyTokens == 32768; }));
    EXPECT_EQ(readBack().maxReplyTokens, 32768);
    built->selectTab(SettingsTab::general);
    settleSaves();
    choose(built->findChild<OptionRow*>(QStringLiteral("close-behavior")), 2);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->closeBehavior == CloseBehavior::exit; }));
    EXPECT_EQ(readBack().closeBehavior, CloseBehavior::exit);
}

// The controller keeps a value whose save failed in force (its file keeps the old one): the page
// shows what the controller publishes, the file is whole and unchanged, and the failure is logged.
TEST_F(SettingsSavesTest, AFailedSaveIsLoggedAndLeavesTheFileAsItWas) {
    SettingsPage* built = page(SettingsTab::connections);
    const QByteArray before = settingsBytes();
    std::vector<UnhandledError> logged;
    const UnhandledErrorSink previous =
        installUnhandledErrorSink([&logged](const UnhandledError& error) { logged.push_back(error); });
    harness.cipher->setKeyFailing(true);
    auto* concurrent = built->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
    const QString autoLabel = concurrent->currentLabel();
    choose(concurrent, 3);
    const bool failed = test::spinUntil([&] { return !logged.empty(); });
    harness.cipher->setKeyFailing(false);
    installUnhandledErrorSink(previous);
    ASSERT_TRUE(failed);
    settleSaves();
    EXPECT_EQ(logged.front().context, QStringLiteral("concurrency limit"));
    EXPECT_EQ(host().state().settings->maxConcurrent, 3);
    EXPECT_EQ(built->findChild<OptionRow*>(QStringLiteral("max-concurrent"))->currentLabel(), QStringLiteral("3"));
    EXPECT_NE(autoLabel, QStringLiteral("3"));
    EXPECT_EQ(settingsBytes(), before);
    EXPECT_FALSE(readBack().maxConcurrent.has_value());
}

}  // namespace
}  // namespace vorblen
