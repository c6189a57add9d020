// Answers on Xvfb, light and dark, against the committed references: an answer with every kind
// of block, code blocks of four languages with the run button in a scope, a long reasoning closed
// and open, and the touch look's card.
#include <QApplication>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/device/answer_view.h"
#include "app/features/device/chat_markdown.h"
#include "app/host/terminal/code_block_run.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// Initialised before main runs, and so before a QApplication exists; the platform can no longer be
// changed once the application has been created.
const bool kAnswersOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Holds en dashes in the table, so it must be read with fromUtf8. The image and the raw tag at the
// end are expected to appear as text.
const char* kEveryBlock =
    "## Setting up the cache\n\n"
    "The cache keeps **recent answers** in memory and writes *older ones* to disk. Use `--cache-dir` to\n"
    "move it; a single line break stays a line break. See [the guide](https://example.org/guide).\n\n"
    "### Steps\n\n"
    "1. Stop the service\n"
    "2. Move the folder\n"
    "   - keep the old one until the move is checked\n"
    "3. Start it again\n\n"
    "- [x] backups made\n"
    "- [ ] old folder removed\n\n"
    "> Moving a live cache loses the entries written meanwhile.\n\n"
    "| Setting | Default | Range |\n|---|---|---|\n| size | 512 MB | 64 MB – 8 GB |\n| ttl | 7 d | 1 h – 90 d |\n\n"
    "```python\ndef size_of(path):\n    return sum(f.stat().st_size for f in path.rglob(\"*\"))  # bytes\n```\n\n"
    "---\n\n"
    "![cache diagram](https://example.org/cache.png) <b>raw tags stay text</b>";

// The order counts: CodeBlocksWithTheRunButton finds the blocks by index, with python 0, json 1,
// powershell 2 and bash 3.
const char* kFourBlocks =
    "```python\nimport json\n\ndef load(path: str) -> dict:\n    \"\"\"Read a settings file.\"\"\"\n"
    "    with open(path) as f:\n        return json.load(f)  # may raise\n```\n\n"
    "```json\n{\n  \"name\": \"cache\",\n  \"size\": 512,\n  \"enabled\": true,\n  \"paths\": [\"/var/cache\", "
    "null]\n}\n```\n\n"
    "```powershell\n$files = Get-ChildItem -Path $env:TEMP -Recurse\nforeach ($f in $files) {\n"
    "    if ($f.Length -gt 1MB) { Write-Host \"big: $($f.Name)\" }\n}\n```\n\n"
    "```bash\n#!/usr/bin/env bash\nfor f in \"$HOME\"/*.log; do\n  echo \"rotating $f\" # keep one\n  gzip -9 "
    "\"$f\"\ndone\n```\n";

class AnswerScreenshots : public ::testing::Test {
protected:
    // Each call replaces m_root and so deletes the previous root with all the widgets under it;
    // pointers from an earlier pass of a loop must not be used afterwards. The theme, motion and
    // language scopes are set before the caller adds children, and the fixed width leaves only the
    // height to be worked out in shoot.
    QWidget* root(Brightness brightness, int width, bool touch = false) {
        installAppStyle();
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(QStringLiteral("answers-root"));
        setThemeScope(m_root.get(), buildAppTheme(brightness, touch));
        setMotionScope(m_root.get(), true);
        setLocalizationScope(m_root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(m_root.get());
        m_root->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(m_root.get());
        column->setContentsMargins(24, 8, 24, 24);
        m_root->setFixedWidth(width);
        return m_root.get();
    }
    void shoot(const QString& name) {
        // The spacer takes up spare height, so the answer stays at the top in its natural size
        // instead of being stretched. Each call adds one, so shoot is meant to run once per root.
        m_root->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
        m_root->adjustSize();
        // Wrapped text makes the height depend on the width, so it is asked of the layout for the
        // fixed width.
        m_root->resize(m_root->width(), m_root->layout()->heightForWidth(m_root->width()));
        m_root->show();
        QCoreApplication::processEvents();
        // Showing the widget and handling its events can change the height the layout asks for, so
        // it is measured again before the picture is compared.
        m_root->resize(m_root->width(), m_root->layout()->heightForWidth(m_root->width()));
        QCoreApplication::processEvents();
        test::expectLooksLike(m_root.get(), name);
    }
    std::unique_ptr<QWidget> m_root;
};

// Becomes the end of the reference picture's name, so changing these words would point the tests
// at other references.
QString suffix(Brightness brightness) {
    return brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

TEST_F(AnswerScreenshots, EveryBlockKind) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 860);
        ChatMessage message{.role = QStringLiteral("assistant"), .text = QString::fromUtf8(kEveryBlock), .at = {}};
        // Rounds up to "42.0 tok/s" in the picture, which shows that the decimal stays.
        message.speed = 41.96;
        // The callbacks do nothing, but they are not empty, so both the regenerate and the fork
        // button appear.
        auto* answer = new Answer(
            message, [] {}, [] {}, true, parent);
        parent->layout()->addWidget(answer);
        shoot(QStringLiteral("answer-blocks-") + suffix(b));
        test::expectAccessible(parent);
    }
}

TEST_F(AnswerScreenshots, CodeBlocksWithTheRunButton) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 760);
        // The predicate accepts names for PowerShell only, which decides the two run-button checks
        // below; the callback finishes at once because this test clicks nothing.
        new CodeRunScope(
            parent, true, [](const QString& l) { return isRunnableLanguage(l, ShellKind::powerShell); },
            [](QString, QString) -> QCoro::Task<> { co_return; });
        auto* view = new ChatMarkdown(QString::fromUtf8(kFourBlocks), parent);
        parent->layout()->addWidget(view);
        shoot(QStringLiteral("code-block-languages-") + suffix(b));
        test::expectAccessible(parent);
        // Stops the test before the indexes below could run past the end of the list.
        ASSERT_EQ(view->codeBlocks().size(), 4);
        // Index 2 is the powershell block and has the button; index 3 is bash, which this scope
        // does not run.
        EXPECT_NE(view->codeBlocks()[2]->findChild<QToolButton*>(QStringLiteral("run-code")), nullptr);
        EXPECT_EQ(view->codeBlocks()[3]->findChild<QToolButton*>(QStringLiteral("run-code")), nullptr);
    }
}

TEST_F(AnswerScreenshots, LongReasoningClosedAndOpen) {
    QString reasoning;
    // Six long sentences wrap over many lines at 640 px, so the open picture shows the rule
    // running along a tall block.
    for (int i = 1; i <= 6; ++i)
        reasoning += QStringLiteral(
                         "Step %1: the user asks how large the cache may grow, so I compare the default "
                         "with the free space and the range the setting allows. ")
                         .arg(i);
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        for (bool open : {false, true}) {
            QWidget* parent = root(b, 640);
            ChatMessage message{.role = QStringLiteral("assistant"),
                                .text = QStringLiteral("The cache may use **up to 8 GB**."),
                                .at = {}};
            message.reasoning = reasoning;
            message.speed = 7;
            // The empty first callback leaves out the regenerate button, so this row has copy,
            // fork and the speed.
            auto* answer = new Answer(
                message, {}, [] {}, true, parent);
            parent->layout()->addWidget(answer);
            // Must come before shoot, which measures the height: opened later, the reasoning would
            // not be counted in it.
            if (open) answer->thoughts()->setOpen(true);
            test::expectAccessible(parent);
            shoot(QStringLiteral("answer-thoughts-%1-").arg(open ? QStringLiteral("open") : QStringLiteral("closed")) +
                  suffix(b));
        }
    }
}

TEST_F(AnswerScreenshots, TouchCard) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        // The touch argument goes into buildAppTheme, and Answer takes its look from the theme
        // alone; nothing is passed to the view itself.
        QWidget* parent = root(b, 420, true);
        ChatMessage message{.role = QStringLiteral("assistant"),
                            .text = QStringLiteral("Sure, here is a short list:\n\n- one\n- two\n\nAnything else?"),
                            .at = {}};
        // The reasoning is left closed, so the picture has the taller header with the chevron
        // pointing down and no rule beside it.
        message.reasoning = QStringLiteral("A short list is enough.");
        message.speed = 18.25;
        auto* answer = new Answer(
            message, [] {}, [] {}, true, parent);
        parent->layout()->addWidget(answer);
        shoot(QStringLiteral("answer-touch-") + suffix(b));
        test::expectAccessible(parent);
    }
}

}  // namespace
}  // namespace vorblen
