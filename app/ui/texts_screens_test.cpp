// The close dialog in languages of different scripts and lengths, light, against the committed
// references "texts-<language>-light": long German and Russian lines wrap, CJK text keeps its
// full-width punctuation and its fonts.
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/window_close_handler.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

const bool kTextsOnXvfb = test::runBeforeApplication(&test::useXvfb);

TEST(TextsScreens, TheCloseDialogInSevenLanguages) {
    ASSERT_TRUE(kTextsOnXvfb);
    installAppStyle();
    const std::pair<const char*, const char*> languages[] = {
        {"en", "en"}, {"de", "de"}, {"ru", "ru"}, {"ja", "ja"}, {"ko", "ko"}, {"zh", "zh"}, {"zh-Hant", "zh_Hant"},
    };
    for (const auto& [tag, name] : languages) {
        SCOPED_TRACE(tag);
        QWidget window;
        window.resize(720, 520);
        setThemeScope(&window, Brightness::light);
        setMotionScope(&window, true);  // the picture is of the open dialog, not of its fade
        switchLanguage(&window, AppLocale::fromTag(QString::fromLatin1(tag)));
        window.show();
        auto choice = CloseChoiceDialog::show(&window);
        ASSERT_TRUE(
            test::spinUntil([&] { return window.findChild<QWidget*>(QStringLiteral("close-dialog")) != nullptr; }));
        test::expectLooksLike(&window, QStringLiteral("texts-%1-light").arg(QString::fromLatin1(name)));
        window.findChild<QPushButton*>(QStringLiteral("close-background"))->click();
        test::runTask(std::move(choice));
    }
    useToolkitTranslations(AppLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace vorblen
