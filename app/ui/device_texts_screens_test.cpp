// The longest texts of the chat composer, the model sheet and the pairing form, in languages of
// different lengths and scripts, light and dark, against the committed references
// "device-texts-<language>-<light|dark>": hints wrap inside their column, placeholders and banners
// are not cut, CJK text keeps its full-width punctuation.
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/ui/app_theme.h"
#include "tests/support/before_application.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// Initialised as a namespace-scope constant so that it runs before main, and with it before an
// application object made there picks its display. The result is kept for the test to assert.
const bool kDeviceTextsOnXvfb = test::runBeforeApplication(&test::useXvfb);
constexpr int kWidth = 400;

// The label is owned by its parent. The text doubles as the accessible name, and the colour goes
// into WindowText, the palette role QLabel draws its text with.
QLabel* wrappedLabel(QWidget* parent, const char* name, const QString& text, const QColor& color) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAccessibleName(text);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The field is left empty, since a QLineEdit shows its placeholder only while it has no text.
QLineEdit* field(QWidget* parent, const char* name, const QString& placeholder) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setAccessibleName(placeholder);
    edit->setPlaceholderText(placeholder);
    return edit;
}

// The texts in a column as narrow as the device chat's sheet.
void fillColumn(QWidget* window, const AppLocalizations& texts) {
    // Theme and texts are read here once, so the caller must have set both on the window
    // beforehand.
    const AppTheme& theme = appThemeOf(window);
    auto* column = new QVBoxLayout(window);
    // With 16 px on both sides, a window 400 wide leaves 368 px for the texts to wrap in.
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(field(window, "composer", texts.composerHint()));
    column->addWidget(field(window, "draw-composer", texts.drawHint()));
    column->addWidget(wrappedLabel(window, "model-menu-locked", texts.modelMenuLocked(), theme.onSurfaceVariant));
    column->addWidget(wrappedLabel(window, "banner-context", texts.contextLeft(12), theme.onSurface));
    auto* compact = new QPushButton(texts.compactNow(), window);
    compact->setObjectName(QStringLiteral("compact-now"));
    compact->setAccessibleName(texts.compactNow());
    // Left alignment keeps the button at its preferred width, so the picture shows whether the
    // label fits it; without alignment it would stretch across the column.
    column->addWidget(compact, 0, Qt::AlignLeft);
    column->addWidget(wrappedLabel(window, "banner-reconnecting", texts.reconnecting(), theme.onSurface));
    column->addWidget(wrappedLabel(window, "banner-unreachable", texts.problemUnreachable(), theme.error));
    column->addWidget(wrappedLabel(window, "pair-title", texts.deviceConnectTitle(), theme.onSurface));
    column->addWidget(wrappedLabel(window, "pair-hint", texts.deviceConnectHint(), theme.onSurfaceVariant));
    column->addWidget(field(window, "pairing-code", texts.pairingCodeHint()));
    column->addWidget(wrappedLabel(window, "pair-security-note", texts.pairSecurityNote(), theme.onSurfaceVariant));
    // Takes up spare height at the bottom, so that the rows keep their 8 px spacing.
    column->addStretch(1);
}

TEST(DeviceTextsScreens, TheLongestDeviceTextsInSixLanguages) {
    ASSERT_TRUE(kDeviceTextsOnXvfb);
    // The first of a pair is the language tag for the locale, the second the spelling used in the
    // reference's name. They differ only for Traditional Chinese: "zh-Hant" gives
    // "device-texts-zh_Hant-light".
    const std::pair<const char*, const char*> languages[] = {
        {"de", "de"}, {"ru", "ru"}, {"fr", "fr"}, {"vi", "vi"}, {"ja", "ja"}, {"zh-Hant", "zh_Hant"},
    };
    for (const auto& [tag, name] : languages) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const char* look = brightness == Brightness::light ? "light" : "dark";
            SCOPED_TRACE(std::string(tag) + " " + look);
            // A new window for each language and look, so nothing carries over from the previous
            // picture.
            QWidget window;
            window.setObjectName(QStringLiteral("device-texts"));
            setThemeScope(&window, brightness);
            // Must come before fillColumn, which copies the translated strings into the widgets.
            switchLanguage(&window, AppLocale::fromTag(QString::fromLatin1(tag)));
            window.setAutoFillBackground(true);
            fillColumn(&window, *AppLocalizations::of(&window));
            // Wrapped lines take the height they need at the column's width.
            window.setFixedSize(kWidth, window.heightForWidth(kWidth));
            window.show();
            test::expectLooksLike(
                &window,
                QStringLiteral("device-texts-%1-%2").arg(QString::fromLatin1(name), QString::fromLatin1(look)));
        }
    }
    // The toolkit's translations are set without naming a window, so they are not tied to the
    // windows above. English is put back for tests that run later in the same process.
    useToolkitTranslations(AppLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace vorblen
