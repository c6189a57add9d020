// The chat screen in the touch look on Xvfb, light and dark, against the committed references: the
// route row of a host that does not answer, a connected chat with the title's mini route and a
// message typed, the composer with its chips and a pending file on the backdrop, and the approval
// modes' action sheet.
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/composer.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/touch_look.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

const bool kTouchChatOnXvfb = test::runBeforeApplication(&test::useXvfb);

// The real controller, with its state open to the pictures for the link's condition.
class TouchPictureController : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::updateState;
};

QString touchShade(Brightness brightness) {
    return brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

class ChatTouchScreenshots : public ::testing::Test {
protected:
    ChatTouchScreenshots() {
        installAppStyle();
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        scope.overrideWith(deviceControllerProvider, [](AppScope& s) -> std::shared_ptr<DeviceController> {
            auto controller = std::make_shared<TouchPictureController>(s);
            controller->build();
            return controller;
        });
        EXPECT_TRUE(test::spinUntil([&] { return chat().state().loaded; }));
    }
    ~ChatTouchScreenshots() override {
        m_root.reset();
        test::spinFor(std::chrono::milliseconds(200));
        scope.dispose();
    }
    TouchPictureController& chat() {
        return static_cast<TouchPictureController&>(scope.read(deviceControllerProvider));
    }

    // A window of the phone's width in the touch look, its layout empty.
    QVBoxLayout* touchRoot(Brightness brightness, const QString& key, int height) {
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(key);
        setThemeScope(m_root.get(), buildAppTheme(brightness, true));
        setMotionScope(m_root.get(), true);
        setLocalizationScope(m_root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(m_root.get());
        m_root->setFixedSize(412, height);
        auto* layout = new QVBoxLayout(m_root.get());
        layout->setContentsMargins(0, 0, 0, 0);
        return layout;
    }

    // The backdrop of a touch window with the page's drawer button at its top, as the composer
    // never stands alone; the composer goes at the column's end.
    std::pair<SeaBackdrop*, QVBoxLayout*> composerColumn(Brightness brightness, const QString& key, int height) {
        QVBoxLayout* layout = touchRoot(brightness, key, height);
        auto* backdrop = new SeaBackdrop(m_root.get());
        layout->addWidget(backdrop);
        auto* column = new QVBoxLayout(backdrop);
        column->setContentsMargins(16, 16, 16, 16);
        column->addWidget(new SeaRoundButton(
            AppIcon::chat, [] {}, QStringLiteral("Chat"), backdrop, QStringLiteral("drawer-button")));
        column->addStretch(1);
        return {backdrop, column};
    }

    // A phone-sized window in the touch look with the chat page filling it.
    ChatPage* page(Brightness brightness) {
        QVBoxLayout* layout = touchRoot(brightness, QStringLiteral("touch-chat-root"), 860);
        auto* shown = new ChatPage(scope, m_root.get());
        layout->addWidget(shown);
        m_root->show();
        // The page's first connect finds no pairing; the state set after it stays.
        test::spinFor(std::chrono::milliseconds(100));
        return shown;
    }
    void settle() {
        QApplication::processEvents();
        test::spinFor(std::chrono::milliseconds(100));
    }

    test::ChatVault vault;
    AppScope scope;
    std::unique_ptr<QWidget> m_root;
};

TEST_F(ChatTouchScreenshots, TheRouteRowOfAHostThatDoesNotAnswer) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        ChatPage* shown = page(b);
        chat().updateState([](DeviceState& s) {
            s.status = LinkStatus::idle;
            s.problem = LinkProblem::unreachable;
            HostInfo info;
            info.hostName = QStringLiteral("Studio");
            s.info = info;
        });
        settle();
        ASSERT_TRUE(shown->findChild<QWidget*>(QStringLiteral("route-problem")));
        test::expectAccessible(m_root.get());
        test::expectLooksLike(m_root.get(), QStringLiteral("chat-touch-route-problem-") + touchShade(b));
    }
}

TEST_F(ChatTouchScreenshots, AConnectedChatWithTheMiniRouteAndAMessageTyped) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        ChatPage* shown = page(b);
        chat().updateState([](DeviceState& s) {
            s.status = LinkStatus::connected;
            s.problem.reset();
            HostInfo info;
            info.running = true;
            info.model = QStringLiteral("Tiny Model 1B");
            info.modelId = QStringLiteral("t1");
            info.hostName = QStringLiteral("Studio");
            s.info = info;
        });
        settle();
        QTest::keyClicks(shown->composer()->field(), QStringLiteral("What changed in the report?"));
        settle();
        ASSERT_TRUE(shown->findChild<QWidget*>(QStringLiteral("mini-route")));
        test::expectAccessible(m_root.get());
        test::expectLooksLike(m_root.get(), QStringLiteral("chat-touch-connected-") + touchShade(b));
    }
}

TEST_F(ChatTouchScreenshots, TheComposerWithItsChipsAndAPendingFile) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        auto [backdrop, column] = composerColumn(b, QStringLiteral("touch-composer-root"), 300);
        ComposerInputs inputs;
        inputs.canDraw = true;
        inputs.drawing = true;
        inputs.web = true;
        Skill summary;
        summary.id = QStringLiteral("summary");
        summary.name = QStringLiteral("Summaries");
        inputs.skills = {{summary, true}};
        inputs.folders = {{QStringLiteral("/home/sam/notes"), false}};
        auto* composer = new Composer(backdrop);
        composer->setInputs(inputs);
        composer->addFile({.name = QStringLiteral("report.txt"), .text = QStringLiteral("short"), .chars = 5});
        column->addWidget(composer);
        m_root->show();
        settle();
        QTest::keyClicks(composer->field(), QStringLiteral("A sunrise over the bay"));
        settle();
        test::expectAccessible(m_root.get());
        test::expectLooksLike(m_root.get(), QStringLiteral("composer-touch-") + touchShade(b));
    }
}

// The approval modes as a touch platform's action sheet, with radio marks and descriptions.
TEST_F(ChatTouchScreenshots, TheApprovalModesAsAnActionSheet) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        auto [backdrop, column] = composerColumn(b, QStringLiteral("touch-approval-root"), 640);
        ComposerInputs inputs;
        inputs.touch = true;
        inputs.terminal = true;
        inputs.approvalMode = ToolApprovalMode::manual;
        auto* composer = new Composer(backdrop);
        composer->setInputs(inputs);
        column->addWidget(composer);
        m_root->show();
        settle();
        test::expectAccessible(m_root.get());
        QTest::mouseClick(composer->findChild<QWidget*>(QStringLiteral("approval-mode")), Qt::LeftButton);
        QWidget* manual = nullptr;
        ASSERT_TRUE(test::spinUntil(
            [&] { return (manual = m_root->findChild<QWidget*>(QStringLiteral("approval-mode-manual"))) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(400));
        test::expectLooksLike(m_root.get(), QStringLiteral("approval-sheet-touch-") + touchShade(b));
        QTest::keyClick(manual, Qt::Key_Escape);
        test::spinUntil([&] { return m_root->findChild<QWidget*>(QStringLiteral("approval-mode-manual")) == nullptr; });
    }
}

}  // namespace
}  // namespace vorblen
