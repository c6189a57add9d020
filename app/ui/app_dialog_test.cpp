// Dialog overlays on a real widget tree under the offscreen platform.
#include "app/ui/app_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using test::runTask;

// Opens dialogs, questions and toasts on a real window, acts on them with synthetic events and
// checks the answer each caller gets. The typical path is to start the task, find the widgets by
// object name, press or type, then let runTask deliver the answer. Sent events are handled before
// the sending call returns, while layout and the deletion of a closed barrier need turns of the
// event loop, so the tests spin for those. A test that opens several dialogs in turn waits for the
// old barrier to go first, because lookup by name would still find it.
QWidget* yesNoDialog(DialogRoute& route) {
    AppDialogSpec spec;
    spec.key = QStringLiteral("test-dialog");
    spec.title = QStringLiteral("Title");
    spec.body = QStringLiteral("Body");
    // The three actions cover the cases a caller can meet: "No" closes with the value false, which
    // is still an answer and differs from a dismissal; "Yes" closes with true; "Off" has no
    // callback and so must come up disabled. The callbacks hold the route by reference, which
    // works because the barrier owns the route and is also the parent of the buttons' dialog.
    spec.actions = {
        {QStringLiteral("No"), [&route] { route.pop(false); }, false, false, QStringLiteral("no")},
        {QStringLiteral("Yes"), [&route] { route.pop(true); }, true, false, QStringLiteral("yes")},
        {QStringLiteral("Off"), {}, false, false, QStringLiteral("off")},
    };
    return new AppDialog(std::move(spec), route.barrier());
}

// The window is a value member, so it is destroyed with the fixture and takes the context and any
// barrier still open with it.
class DialogTest : public ::testing::Test {
public:
    void SetUp() override {
        m_window.resize(900, 600);
        // True asks for reduced motion: a barrier opens without an animation and hides at once
        // when closed. Tests can therefore check geometry and visibility directly after the call;
        // the one test about fading switches this off.
        setMotionScope(&m_window, true);  // as the root does
        m_context = new QWidget(&m_window);
        m_window.show();
    }

    // Gives the first match, which is enough while one dialog is open; with two stacked, use
    // findChildren. A closed barrier is found until it is deleted, so a non-null result does not
    // prove that the dialog is still open.
    QWidget* barrier() const { return m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier")); }

    // The event goes straight to the target without Qt's search for the widget under the pointer.
    // A press sent to the barrier reaches the barrier even where the page covers it, so the
    // barrier has to judge by the position.
    void pressAt(QWidget* target, QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
    }

    QWidget m_window;
    QWidget* m_context = nullptr;
};

TEST_F(DialogTest, AnswersTheValueOfThePressedAction) {
    auto shown = showAppDialog(m_context, yesNoDialog);
    // The task runs up to its first suspension when it is called, so the barrier and its page
    // exist before anything awaits the answer.
    ASSERT_NE(barrier(), nullptr);
    EXPECT_EQ(barrier()->geometry(), m_window.rect());
    EXPECT_FALSE(m_window.findChild<QPushButton*>(QStringLiteral("off"))->isEnabled());
    // The dialog is closed before runTask starts to wait; the answer must be kept until the task
    // is awaited.
    m_window.findChild<QPushButton*>(QStringLiteral("yes"))->click();
    const auto answer = runTask(std::move(shown));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->toBool(), true);
    // The answer can arrive before the barrier is deleted, hence the wait.
    test::spinUntil([&] { return barrier() == nullptr; });
    EXPECT_EQ(barrier(), nullptr);
}

TEST_F(DialogTest, BarrierClickAndEscapeDismissButAClickOnThePageDoesNot) {
    auto shown = showAppDialog(m_context, yesNoDialog);
    QWidget* layer = barrier();
    QWidget* page = m_window.findChild<QWidget*>(QStringLiteral("test-dialog"));
    ASSERT_NE(page, nullptr);
    // The page is a child of the barrier, so its geometry is already in the barrier's coordinates
    // and the centre needs no mapping.
    pressAt(layer, page->geometry().center());
    EXPECT_NE(barrier(), nullptr);
    // Well outside the page: a dialog at most 440 wide in the middle of 900 starts no further left
    // than x = 230.
    pressAt(layer, QPoint(2, 2));
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
    // Without this wait, barrier() below could return the first dialog's layer, and Escape would
    // go to a dialog that is already closed.
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));

    auto again = showAppDialog(m_context, yesNoDialog);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(barrier(), &escape);
    EXPECT_FALSE(runTask(std::move(again)).has_value());
}

TEST_F(DialogTest, NotDismissibleIgnoresTheBarrier) {
    auto shown = showAppDialog(m_context, yesNoDialog, false);
    pressAt(barrier(), QPoint(2, 2));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(barrier(), &escape);
    // Removal of a barrier is not immediate, so a wrongly accepted press or Escape would show only
    // after the event loop has run.
    test::spinFor(std::chrono::milliseconds(20));
    ASSERT_NE(barrier(), nullptr);
    // Switching off dismissal leaves the dialog's own buttons working. The answer is a held false,
    // not an absent value, which is why both are checked.
    m_window.findChild<QPushButton*>(QStringLiteral("no"))->click();
    const auto answer = runTask(std::move(shown));
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->toBool());
}

TEST_F(DialogTest, CoversTheOverlayHostAndFollowsItsSize) {
    auto* host = new QWidget(&m_window);
    host->setGeometry(100, 50, 400, 300);
    host->show();
    // The context below is a child of this widget, so the search upwards stops here and never
    // reaches the window.
    setOverlayHost(host);
    auto* inner = new QWidget(host);
    auto shown = showAppDialog(inner, yesNoDialog);
    QWidget* layer = barrier();
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->parentWidget(), host);
    // The barrier must follow within the resize itself; nothing spins before the check. The host
    // also grows from 400 to 500, past the dialog's default width of 440, so the next checks see
    // the page held to its own limit.
    host->resize(500, 320);
    EXPECT_EQ(layer->geometry(), QRect(0, 0, 500, 320));
    QWidget* page = host->findChild<QWidget*>(QStringLiteral("test-dialog"));
    EXPECT_LE(page->width(), 440);
    EXPECT_TRUE(layer->rect().contains(page->geometry()));
    // This destroys the barrier, the route and the page, so layer and page dangle from here on.
    // The pending task must still finish, with no value, instead of waiting for good.
    delete host;  // the dialog goes with its host
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(DialogTest, APageThatGrowsStaysCentred) {
    QLabel* more = nullptr;
    // The builder runs before showAppDialog returns, which is what fills the captured pointer in
    // time for its use below.
    auto shown = showAppDialog(m_context, [&more](DialogRoute& route) -> QWidget* {
        auto* page = new QWidget(route.barrier());
        page->setObjectName(QStringLiteral("growing-page"));
        page->setFixedWidth(300);
        auto* layout = new QVBoxLayout(page);
        layout->addWidget(new QLabel(QStringLiteral("first"), page));
        more = new QLabel(QStringLiteral("more"), page);
        more->setFixedHeight(200);
        // A hidden widget takes no room in the layout, so the page opens at the height of its
        // first label alone.
        more->hide();
        layout->addWidget(more);
        return page;
    });
    QWidget* page = m_window.findChild<QWidget*>(QStringLiteral("growing-page"));
    ASSERT_NE(page, nullptr);
    const int before = page->height();
    more->show();
    // Showing the label only schedules a new layout; the larger size hint and the move to the
    // middle follow in the event loop.
    ASSERT_TRUE(test::spinUntil([&] { return page->height() >= before + 200; }));
    EXPECT_EQ(page->width(), 300);
    // One pixel of tolerance covers integer halving when the page and the barrier differ by an odd
    // number. Across, 300 in 900 starts at 300, and both centres are at 449.
    EXPECT_LE(std::abs(page->geometry().center().x() - barrier()->rect().center().x()), 1);
    EXPECT_LE(std::abs(page->geometry().center().y() - barrier()->rect().center().y()), 1);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(barrier(), &escape);
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

// The body is one line at the dialog's full width and two beside a scroll bar: a bar that stays
// once shown would keep itself needed.
TEST_F(DialogTest, TheUpperAreaScrollsOnlyWhileTheWindowIsTooShort) {
    const AppTheme& theme = appThemeOf(&m_window);
    const QFontMetrics metrics(theme.fontFor(theme.text.bodyMedium));
    // The default dialog width less 24 on each side: 440 - 48 = 392 for a line of the body.
    const int line = 440 - 2 * 24;
    const int bar = m_window.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    QString body = QStringLiteral("a");
    while (metrics.horizontalAdvance(body + QStringLiteral(" a")) <= line) body += QStringLiteral(" a");
    // The loop has stopped at the longest text that fits in 392. This makes sure it no longer fits
    // once a bar takes its share: with a bar of 14, the text must be wider than 378. Without that,
    // the test would not reach the case it is about.
    ASSERT_GT(metrics.horizontalAdvance(body), line - bar);
    auto shown = showAppDialog(m_context, [&body](DialogRoute& route) -> QWidget* {
        AppDialogSpec spec;
        spec.key = QStringLiteral("long-dialog");
        spec.title = QStringLiteral("Title");
        spec.body = body;
        spec.actions = {{QStringLiteral("Close"), [&route] { route.pop(); }, true, false, QStringLiteral("close")}};
        return new AppDialog(std::move(spec), route.barrier());
    });
    auto* scroll = m_window.findChild<QScrollArea*>(QStringLiteral("dialog-scroll"));
    ASSERT_NE(scroll, nullptr);
    // The bar's visibility follows the layout, so each reading first gives the event loop 30 ms to
    // settle.
    const auto barShown = [scroll] {
        test::spinFor(std::chrono::milliseconds(30));
        return scroll->verticalScrollBar()->isVisible();
    };
    EXPECT_FALSE(barShown());
    m_window.resize(900, 150);
    EXPECT_TRUE(barShown());
    // The case that matters: at this height one line fits without a bar, but the bar now showing
    // forces two lines. The dialog has to judge the need as if the bar were gone.
    m_window.resize(900, 600);
    EXPECT_FALSE(barShown());
    // The width the bar took must go back to the text as well.
    EXPECT_EQ(scroll->viewport()->width(), scroll->width());
    m_window.findChild<QPushButton*>(QStringLiteral("close"))->click();
    runTask(std::move(shown));
}

// The ready-made questions, driven as a person would: keys to the focused widget, clicks.
class QuestionTest : public DialogTest {
public:
    void SetUp() override {
        DialogTest::SetUp();
        // QApplication::focusWidget() is null unless a window of the application is active, and
        // key() depends on it. A failed assertion here also keeps the test body from running.
        m_window.activateWindow();
        ASSERT_TRUE(test::spinUntil([&] { return m_window.isActiveWindow(); }));
    }
    // The target is looked up for every key, since the previous one may have moved the focus. A
    // key the focused widget ignores passes on to its parents, which is how Escape gets from a
    // button or field to the barrier. Only the press is sent; whatever acts on the release needs
    // one of its own.
    void key(int code, const QString& text = {}) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(target, &press);
    }
    // The field inserts the event's text, so the key code can stay 0. Each character is an edit of
    // its own, as with real typing.
    void type(const QString& text) {
        for (const QChar c : text) key(0, QString(c));
    }
    QPushButton* button(const char* name) const { return m_window.findChild<QPushButton*>(QString::fromLatin1(name)); }
    QLineEdit* field() const { return m_window.findChild<QLineEdit*>(QStringLiteral("name-field")); }
    QLabel* note() const { return m_window.findChild<QLabel*>(QStringLiteral("name-field-note")); }

    // The key "name" determines the object names the helpers and tests look for: "name-field",
    // "name-field-note", "name-confirm" and "name-cancel". Changing it here breaks those lookups.
    AskTextSpec nameSpec() const {
        AskTextSpec spec;
        spec.title = QStringLiteral("Name");
        spec.confirmLabel = QStringLiteral("Save");
        spec.key = QStringLiteral("name");
        spec.helper = QStringLiteral("Shown to your devices");
        return spec;
    }
};

// The answer is a plain bool, so cancelling and both ways of dismissing have to come out as the
// same false. The cases share one window and run one after another.
TEST_F(QuestionTest, ConfirmAnswersTrueOnlyForItsConfirmButton) {
    struct Case {
        const char* name;
        std::function<void(QuestionTest&)> act;
        bool answer;
    };
    const Case cases[] = {
        {"confirm", [](QuestionTest& t) { t.button("ok")->click(); }, true},
        {"cancel", [](QuestionTest& t) { t.button("no-thanks")->click(); }, false},
        {"barrier", [](QuestionTest& t) { t.pressAt(t.barrier(), QPoint(2, 2)); }, false},
        {"escape", [](QuestionTest& t) { t.key(Qt::Key_Escape); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfirmSpec spec;
        spec.title = QStringLiteral("Remove the model?");
        spec.body = QStringLiteral("Its file stays on disk.");
        spec.confirmLabel = QStringLiteral("Remove");
        spec.destructive = true;
        spec.confirmKey = QStringLiteral("ok");
        spec.cancelKey = QStringLiteral("no-thanks");
        auto asked = confirmAction(m_context, spec);
        ASSERT_NE(button("ok"), nullptr);
        // The cancel button reads the message table's word when the caller gives none.
        EXPECT_EQ(button("no-thanks")->text(), lookupAppLocalizations(AppLocale(QStringLiteral("en"))).cancelButton());
        // The button carries its look in dynamic properties; a destructive confirm stays filled
        // and is marked in addition.
        EXPECT_EQ(button("ok")->property("kind").toString(), QStringLiteral("filled"));
        EXPECT_TRUE(button("ok")->property("destructive").toBool());
        c.act(*this);
        EXPECT_EQ(runTask(std::move(asked)), c.answer);
        // The next case opens the same names again and must not find this one's buttons.
        ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));
    }
}

TEST_F(QuestionTest, TheDialogIsNamedForScreenReaders) {
    ConfirmSpec spec;
    spec.title = QStringLiteral("Sign out?");
    spec.body = QStringLiteral("You can sign in again later.");
    spec.confirmLabel = QStringLiteral("Sign out");
    auto asked = confirmAction(m_context, spec);
    // Found by type, because ConfirmSpec has keys for its buttons but none for the dialog.
    auto* dialog = m_window.findChild<AppDialog*>();
    ASSERT_NE(dialog, nullptr);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(dialog);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Dialog);
    // The title serves as the accessible name and the body as the description, so both are
    // announced without walking the labels inside.
    EXPECT_EQ(face->text(QAccessible::Name), spec.title);
    EXPECT_EQ(face->text(QAccessible::Description), spec.body);
    for (const auto& action : dialog->actionButtons()) {
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(action.data());
        EXPECT_EQ(button->role(), QAccessible::Button);
        EXPECT_FALSE(button->text(QAccessible::Name).isEmpty());
    }
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(asked)));
}

TEST_F(QuestionTest, FocusMovesInCyclesInsideAndReturnsToTheOpener) {
    auto* opener = new QPushButton(QStringLiteral("Open"), m_context);
    // A child added to a window already on screen stays hidden until it is shown, and a hidden
    // widget cannot take the focus.
    opener->show();
    opener->setFocus();
    // The opener must really have the focus before the dialog opens, or there would be nothing to
    // return it to at the end.
    ASSERT_TRUE(test::spinUntil([&] { return QApplication::focusWidget() == opener; }));
    ConfirmSpec spec;
    spec.title = QStringLiteral("Go on?");
    spec.confirmLabel = QStringLiteral("Go");
    spec.confirmKey = QStringLiteral("go");
    spec.cancelKey = QStringLiteral("stop");
    auto asked = confirmAction(m_context, spec);
    QWidget* first = QApplication::focusWidget();
    // Cancel comes first in the row and takes the focus, so the confirm button is reached only by
    // moving on.
    EXPECT_EQ(first, button("stop"));
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), button("go"));
    key(Qt::Key_Tab);  // past the last button: back to the first, never out to the page below
    EXPECT_EQ(QApplication::focusWidget(), button("stop"));
    key(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), button("go"));
    // A push button is clicked when Space is released, not when it is pressed. The helper sends
    // only the press, so the release follows by hand.
    key(Qt::Key_Space);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(button("go"), &release);
    EXPECT_TRUE(runTask(std::move(asked)));
    EXPECT_EQ(QApplication::focusWidget(), opener);
}

TEST_F(QuestionTest, BlankTextIsNotReadyAndEnterIsIgnored) {
    auto asked = askText(m_context, nameSpec());
    ASSERT_NE(field(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), field());
    // Spaces alone count as empty for the confirm button, although the answer itself is never
    // trimmed.
    type(QStringLiteral("   "));
    EXPECT_FALSE(button("name-confirm")->isEnabled());
    key(Qt::Key_Return);
    // Time for a wrongly accepted Return to remove the barrier before the check.
    test::spinFor(std::chrono::milliseconds(20));
    ASSERT_NE(barrier(), nullptr);
    type(QStringLiteral("x "));
    EXPECT_TRUE(button("name-confirm")->isEnabled());
    key(Qt::Key_Return);
    const auto answer = runTask(std::move(asked));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, QStringLiteral("   x "));  // untrimmed
}

TEST_F(QuestionTest, AllowEmptyAnswersTheEmptyTextAndCancelNothing) {
    AskTextSpec spec = nameSpec();
    spec.allowEmpty = true;
    auto confirmed = askText(m_context, spec);
    EXPECT_TRUE(button("name-confirm")->isEnabled());
    button("name-confirm")->click();
    const auto empty = runTask(std::move(confirmed));
    // A confirmed empty text is an answer holding an empty string; only cancelling or dismissing
    // gives no value.
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, QString());
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));

    spec.initial = QStringLiteral("kept");
    auto cancelled = askText(m_context, spec);
    // The initial text comes up fully selected, so typing would replace it. Cancelling then gives
    // no value, even though the field still holds "kept".
    EXPECT_EQ(field()->selectedText(), QStringLiteral("kept"));
    button("name-cancel")->click();
    EXPECT_FALSE(runTask(std::move(cancelled)).has_value());
}

TEST_F(QuestionTest, AValidationErrorStaysUntilTheNextEditAndHidesTheHelper) {
    AskTextSpec spec = nameSpec();
    spec.maxLength = 8;
    // Counts the calls, to show that typing five letters asks nothing and only the attempt to
    // confirm does.
    int checks = 0;
    spec.validate = [&checks](const QString& text) -> std::optional<QString> {
        ++checks;
        if (text == QStringLiteral("taken")) return QStringLiteral("That name is taken");
        return std::nullopt;
    };
    auto asked = askText(m_context, spec);
    EXPECT_EQ(note()->text(), spec.helper);
    type(QStringLiteral("taken"));
    key(Qt::Key_Return);
    EXPECT_EQ(checks, 1);
    ASSERT_NE(barrier(), nullptr);
    EXPECT_EQ(note()->text(), QStringLiteral("That name is taken"));
    // The error also becomes the field's accessible description, so it is not conveyed by the
    // visible note alone.
    EXPECT_EQ(field()->accessibleDescription(), QStringLiteral("That name is taken"));
    button("name-confirm")->click();  // the same text again: still refused, still shown
    EXPECT_EQ(note()->text(), QStringLiteral("That name is taken"));
    type(QStringLiteral("123456"));  // the field refuses what passes 8 characters
    // "taken" uses 5 of the 8 characters, so 1, 2 and 3 go in and 4, 5 and 6 are dropped. The
    // first accepted digit already clears the error and brings the helper back.
    EXPECT_EQ(field()->text(), QStringLiteral("taken123"));
    EXPECT_EQ(note()->text(), spec.helper);
    key(Qt::Key_Return);
    const auto answer = runTask(std::move(asked));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, QStringLiteral("taken123"));
}

TEST_F(QuestionTest, AThrowingValidationClosesNothingAndIsReported) {
    // Has to exist before Return is pressed, since the exception is thrown while that key is being
    // handled.
    test::UnhandledErrorCapture capture;
    AskTextSpec spec = nameSpec();
    spec.validate = [](const QString&) -> std::optional<QString> { throw std::runtime_error("check broke"); };
    auto asked = askText(m_context, spec);
    type(QStringLiteral("a"));
    key(Qt::Key_Return);
    test::spinFor(std::chrono::milliseconds(20));
    ASSERT_NE(barrier(), nullptr);
    // Reported exactly once, and the dialog stays open and can still be dismissed afterwards.
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_TRUE(capture.errors()[0].text.contains(QStringLiteral("check broke")));
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(asked)).has_value());
}

TEST_F(QuestionTest, ASecondDialogStacksAboveAndEachAnswersItsOwnCaller) {
    ConfirmSpec first;
    first.title = QStringLiteral("First");
    first.confirmLabel = QStringLiteral("Yes");
    first.confirmKey = QStringLiteral("first-yes");
    // This question stays unanswered while the second one opens over it; no nested loop holds up
    // the test between the two.
    auto one = confirmAction(m_context, first);
    AskTextSpec second = nameSpec();
    auto two = askText(m_context, second);
    const auto barriers = m_window.findChildren<QWidget*>(QStringLiteral("dialog-barrier"));
    ASSERT_EQ(barriers.size(), 2);
    // The keys reach the second dialog's field because opening it took the focus from the first.
    type(QStringLiteral("Ada"));
    key(Qt::Key_Escape);  // the top one only
    EXPECT_FALSE(runTask(std::move(two)).has_value());
    ASSERT_TRUE(
        test::spinUntil([&] { return m_window.findChildren<QWidget*>(QStringLiteral("dialog-barrier")).size() == 1; }));
    // The lower dialog is still open and working after the upper one has gone, and its answer goes
    // to its own task.
    button("first-yes")->click();
    EXPECT_TRUE(runTask(std::move(one)));
}

TEST_F(QuestionTest, AWindowDeletedUnderAnOpenDialogEndsItsTaskWithNothing) {
    // A window of its own, because the test must destroy it while the dialog is open. It is also
    // the context, and with no marked host it becomes the overlay host itself.
    auto window = std::make_unique<QWidget>();
    window->resize(600, 400);
    window->show();
    auto asked = askText(window.get(), nameSpec());
    window.reset();
    EXPECT_FALSE(runTask(std::move(asked)).has_value());
}

TEST_F(QuestionTest, ReducedMotionOpensAndClosesAtOnceOtherwiseItFadesInAndOut) {
    setMotionScope(&m_window, true);
    auto reduced = showAppDialog(m_context, yesNoDialog);
    // The fade is a child of the barrier, so counting animations there tells whether one is
    // running.
    EXPECT_TRUE(barrier()->findChildren<QVariantAnimation*>().isEmpty());
    EXPECT_TRUE(m_window.findChild<QWidget*>(QStringLiteral("test-dialog"))->isVisible());
    key(Qt::Key_Escape);
    EXPECT_FALSE(barrier()->isVisible());  // hidden at once, deleted on the next turn
    EXPECT_FALSE(runTask(std::move(reduced)).has_value());
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));

    setMotionScope(&m_window, false);
    auto animated = showAppDialog(m_context, yesNoDialog);
    EXPECT_EQ(barrier()->findChildren<QVariantAnimation*>().size(), 1);
    // The animation removes itself once the opening is done, so the single one found after the
    // click belongs to the closing.
    ASSERT_TRUE(test::spinUntil([&] { return barrier()->findChildren<QVariantAnimation*>().isEmpty(); }));
    EXPECT_TRUE(m_window.findChild<QWidget*>(QStringLiteral("test-dialog"))->isVisible());
    m_window.findChild<QPushButton*>(QStringLiteral("yes"))->click();
    // Fading out: still drawn, but takes no input and shows only a picture of the page.
    ASSERT_NE(barrier(), nullptr);
    EXPECT_TRUE(barrier()->isVisible());
    EXPECT_TRUE(barrier()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(m_window.findChild<QWidget*>(QStringLiteral("test-dialog"))->isVisible());
    EXPECT_EQ(barrier()->findChildren<QVariantAnimation*>().size(), 1);
    EXPECT_TRUE(runTask(std::move(animated)).has_value());
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));

    // Closed while still opening: the opening stops, the page never shows again, the layer goes.
    auto cut = showAppDialog(m_context, yesNoDialog);
    // No event loop turn lies between opening and this key, so the opening fade cannot have
    // finished.
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(cut)).has_value());
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));
}

TEST_F(DialogTest, ASecondToastReplacesTheFirstAtOnce) {
    showToast(m_context, QStringLiteral("Copied"));
    QWidget* first = shownToast(m_context);
    ASSERT_NE(first, nullptr);
    // The first toast may be deleted or merely hidden when it is replaced. The guarded pointer
    // lets the check below accept either.
    QPointer<QWidget> firstAlive = first;
    showToast(m_context, QStringLiteral("Saved"), AppIcon::info);
    QWidget* second = shownToast(m_context);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_FALSE(firstAlive && firstAlive->isVisible());
    EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("toast-message"))->text(), QStringLiteral("Saved"));
    EXPECT_LE(second->width(), 520 + 16);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(second)->role(), QAccessible::AlertMessage);
    showToast(nullptr, QStringLiteral("nowhere"));  // no host: nothing, no crash
}

}  // namespace
}  // namespace vorblen
