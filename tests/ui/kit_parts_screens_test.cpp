// The kit's parts on Xvfb, light and dark, against the committed references; their accessibility;
// a settings page driven by the keyboard alone.
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>
#include <memory>

#include <gtest/gtest.h>

#include "app/ui/app_theme.h"
#include "app/ui/setting_rows.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"
#include "tests/ui/gallery.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Shows gallery families in a window, compares each with a stored picture per state and
// brightness, then works a settings page with key events. The picture cases go through
// expectParts, which takes a fresh window from shown for each pass. This flag is filled during
// static initialisation, before any case runs, and the cases assert it before they build a widget.
const bool kPartsOnXvfb = test::runBeforeApplication(&test::useXvfb);

// The caller owns the window. A null from buildFamily is passed on before anything touches it, so
// callers assert on the result.
std::unique_ptr<QWidget> shown(const QString& family, Brightness brightness, const QString& state) {
    std::unique_ptr<QWidget> root(gallery::buildFamily(family, brightness, QStringLiteral("en"), state));
    if (!root) return root;
    root->move(0, 0);
    root->show();
    // Keyboard focus needs an active window; without one QApplication::focusWidget() can stay null
    // and press() has no target.
    root->activateWindow();
    // The overlays open just after the first show.
    test::spinUntil([&] { return root->windowHandle() && root->windowHandle()->isExposed(); }, 10s);
    // Exposure alone does not mean an overlay is up, so the loop runs a little longer before the
    // window is handed out.
    test::spinFor(60ms);
    return root;
}

// Each state is pictured light and dark. State "popover" of "menus" gives "menus-popover-light"
// and "menus-popover-dark"; an empty state adds no part, as in "toast-light".
void expectParts(const QString& family, const QStringList& states = {QString()}, bool doubled = false) {
    ASSERT_TRUE(kPartsOnXvfb);
    // The window sits at 0,0, so a pointer parked far out keeps hover colours out of the pictures.
    QCursor::setPos(1990, 1390);
    for (const QString& state : states) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString name = family + (state.isEmpty() ? QString() : QLatin1Char('-') + state) +
                                 (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(name.toStdString());
            std::unique_ptr<QWidget> root = shown(family, brightness, state);
            ASSERT_NE(root, nullptr);
            test::expectLooksLike(root.get(), name);
            // The same window is compared again under a second name, such as
            // "caption-buttons-dark@2x".
            if (doubled) test::expectLooksLike(root.get(), name + QStringLiteral("@2x"));
            // An open drop-down traps Tab in itself; its page is checked shut.
            if (brightness == Brightness::light && state != QLatin1String("open")) test::expectAccessible(root.get());
        }
    }
}

TEST(UpdateDialogScreens, AvailableDownloadingReadyAndFailed) {
    expectParts(QStringLiteral("update-dialog"), {QStringLiteral("available"), QStringLiteral("downloading"),
                                                  QStringLiteral("ready"), QStringLiteral("failed")});
}

TEST(DialogScreens, ConfirmDangerAndPrompt) {
    expectParts(QStringLiteral("dialogs"),
                {QStringLiteral("confirm"), QStringLiteral("danger"), QStringLiteral("prompt")});
}

TEST(ToastScreens, LightAndDark) {
    expectParts(QStringLiteral("toast"));
}

TEST(CaptionButtonScreens, StatesAtOneAndTwo) {
    // The single empty state is spelled out only to reach the third argument, which brings the
    // count to four pictures.
    expectParts(QStringLiteral("caption-buttons"), {QString()}, true);
}

TEST(FurnitureScreens, LightAndDark) {
    expectParts(QStringLiteral("furniture"));
}

TEST(DecorScreens, LightAndDark) {
    expectParts(QStringLiteral("decor"));
}

TEST(BalancedScreens, EnglishGermanKorean) {
    expectParts(QStringLiteral("balanced"));
}

TEST(MenuScreens, PopoverActionSheetChoiceSheet) {
    expectParts(QStringLiteral("menus"),
                {QStringLiteral("popover"), QStringLiteral("actions"), QStringLiteral("choice")});
}

TEST(SettingRowScreens, ShutAndOpen) {
    // Both states are pictured, but only "shut" gets the accessibility check.
    expectParts(QStringLiteral("setting-rows"), {QStringLiteral("shut"), QStringLiteral("open")});
}

TEST(TouchScreens, LightAndDark) {
    expectParts(QStringLiteral("touch"));
}

TEST(RouteScreens, StatesFullAndMini) {
    expectParts(QStringLiteral("route"));
}

// Sends the key straight to the focused widget, without the window system. No release follows, so
// a control has to act on the press itself. The assert leaves only this function, so callers check
// the outcome themselves.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QKeyEvent event(QEvent::KeyPress, key, modifiers, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QCoreApplication::sendEvent(target, &event);
    test::spinFor(10ms);
}

TEST(SettingsKeyboard, ASwitchAndADropDownByKeysAlone) {
    ASSERT_TRUE(kPartsOnXvfb);
    std::unique_ptr<QWidget> root = shown(QStringLiteral("settings"), Brightness::light, QString());
    ASSERT_NE(root, nullptr);
    // Focus starts on the page itself, so the first Tab must land on the autostart switch.
    root->setFocus();
    auto* autostart = root->findChild<SwitchRow*>(QStringLiteral("autostart"));
    auto* language = root->findChild<OptionRow*>(QStringLiteral("language"));
    ASSERT_NE(autostart, nullptr);
    ASSERT_NE(language, nullptr);
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), autostart);
    EXPECT_TRUE(autostart->appSwitch()->value());
    press(Qt::Key_Space);
    EXPECT_FALSE(autostart->appSwitch()->value());
    // The limit of 12 Tabs turns a broken focus chain into a failed assert below instead of an
    // endless loop.
    for (int i = 0; i < 12 && QApplication::focusWidget() != language->selectFace(); ++i) press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), language->selectFace());
    EXPECT_EQ(language->currentLabel(), QStringLiteral("English"));
    // Alt+Down only opens the list; the next Down moves from English to Español and Return picks
    // it.
    press(Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(language->selectFace()->isOpen());
    press(Qt::Key_Down);
    press(Qt::Key_Return);
    // The label is polled for up to 5 seconds, as the choice need not arrive within the short spin
    // in press().
    ASSERT_TRUE(test::spinUntil([&] { return language->currentLabel() == QStringLiteral("Español"); }, 5s));
    EXPECT_EQ(QApplication::focusWidget(), language->selectFace());
}

}  // namespace
}  // namespace vorblen
