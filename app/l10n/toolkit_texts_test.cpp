#include "app/l10n/toolkit_texts.h"

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"

namespace vorblen {
namespace {

const AppLocalizations& tableFor(const char* tag) {
    return lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag)));
}

TEST(ToolkitTexts, QtsOwnLabelsWithoutTheirMnemonics) {
    struct Case {
        const char* tag;
        ToolkitLabel label;
        const char* text;
    };
    const Case cases[] = {
        {"de", ToolkitLabel::cancel, "Abbrechen"},
        {"de", ToolkitLabel::copy, "Kopieren"},  // "&Kopieren" in Qt's catalogue
        {"fr", ToolkitLabel::copy, "Copier"},    // "Cop&ier"
        {"ja", ToolkitLabel::copy, "コピー"},    // "コピー(&C)"
        {"zh-Hant", ToolkitLabel::copy, "複製"},
        {"zh", ToolkitLabel::back, "后退"},
        {"ru", ToolkitLabel::moreInformation, "Справка"},
        {"ko", ToolkitLabel::dismiss, "닫기"},
        {"pt-BR", ToolkitLabel::deleteAction, "Excluir"},
        {"tr", ToolkitLabel::close, "Kapat"},
        // No catalogue of Qt's (English is its source; none for Indonesian, Vietnamese): the table's
        // own words, never English where the language is another.
        {"en", ToolkitLabel::moreInformation, "More information"},
        {"id", ToolkitLabel::cancel, "Batal"},
        {"id", ToolkitLabel::back, "Kembali"},
        {"vi", ToolkitLabel::copy, "Sao chép"},
        {"vi", ToolkitLabel::dismiss, "Đóng"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(static_cast<int>(c.label)));
        EXPECT_EQ(tableFor(c.tag).toolkitText(c.label), QString::fromUtf8(c.text));
    }
}

// The table's copy and delete labels read as the toolkit's, so that a screen's own buttons and
// Qt's menus say the same.
TEST(ToolkitTexts, TheTablesCopyAndDeleteAreTheToolkitsWords) {
    for (const AppLocale& locale : supportedAppLocales()) {
        const AppLocalizations& texts = lookupAppLocalizations(locale);
        SCOPED_TRACE(texts.localeName().toStdString());
        EXPECT_EQ(texts.toolkitText(ToolkitLabel::copy), texts.copyButton());
        EXPECT_EQ(texts.toolkitText(ToolkitLabel::deleteAction), texts.deleteButton());
        EXPECT_FALSE(texts.toolkitText(ToolkitLabel::cancel).contains(u'&'));
    }
}

}  // namespace
}  // namespace vorblen
