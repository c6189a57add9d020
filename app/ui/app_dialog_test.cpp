// Dialog overlays on a real widget tree under the offscreen platform.
#include "app/ui/app_dialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

QWidget* yesNoDialog(DialogRoute& route) {
    AppDialogSpec spec;
    spec.key = QStringLiteral("test-dialog");
    spec.title = QStringLiteral("Title");
    spec.body = QStringLiteral("Body");
    spec.actions = {
        {QStringLiteral("No"), [&route] { route.pop(false); }, false, false, QStringLiteral("no")},
        {QStringLiteral("Yes"), [&route] { route.pop(true); }, true, false, QStringLiteral("yes")},
        {QStringLiteral("Off"), {}, false, false, QStringLiteral("off")},
    };
    return new AppDialog(std::move(spec), route.barrier());
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_window.resize(900, 600);
        m_context = new QWidget(&m_window);
        m_window.show();
    }

    QWidget* barrier() const { return m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier")); }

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
    ASSERT_NE(barrier(), nullptr);
    EXPECT_EQ(barrier()->geometry(), m_window.rect());
    EXPECT_FALSE(m_window.findChild<QPushButton*>(QStringLiteral("off"))->isEnabled());
    m_window.findChild<QPushButton*>(QStringLiteral("yes"))->click();
    const auto answer = runTask(std::move(shown));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->toBool(), true);
    test::spinUntil([&] { return barrier() == nullptr; });
    EXPECT_EQ(barrier(), nullptr);
}

TEST_F(DialogTest, BarrierClickAndEscapeDismissButAClickOnThePageDoesNot) {
    auto shown = showAppDialog(m_context, yesNoDialog);
    QWidget* layer = barrier();
    QWidget* page = m_window.findChild<QWidget*>(QStringLiteral("test-dialog"));
    ASSERT_NE(page, nullptr);
    pressAt(layer, page->geometry().center());
    EXPECT_NE(barrier(), nullptr);
    pressAt(layer, QPoint(2, 2));
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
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
    test::spinFor(std::chrono::milliseconds(20));
    ASSERT_NE(barrier(), nullptr);
    m_window.findChild<QPushButton*>(QStringLiteral("no"))->click();
    const auto answer = runTask(std::move(shown));
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->toBool());
}

TEST_F(DialogTest, CoversTheOverlayHostAndFollowsItsSize) {
    auto* host = new QWidget(&m_window);
    host->setGeometry(100, 50, 400, 300);
    host->show();
    setOverlayHost(host);
    auto* inner = new QWidget(host);
    auto shown = showAppDialog(inner, yesNoDialog);
    QWidget* layer = barrier();
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->parentWidget(), host);
    host->resize(500, 320);
    EXPECT_EQ(layer->geometry(), QRect(0, 0, 500, 320));
    QWidget* page = host->findChild<QWidget*>(QStringLiteral("test-dialog"));
    EXPECT_LE(page->width(), 440);
    EXPECT_TRUE(layer->rect().contains(page->geometry()));
    delete host;  // the dialog goes with its host
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(DialogTest, APageThatGrowsStaysCentred) {
    QLabel* more = nullptr;
    auto shown = showAppDialog(m_context, [&more](DialogRoute& route) -> QWidget* {
        auto* page = new QWidget(route.barrier());
        page->setObjectName(QStringLiteral("growing-page"));
        page->setFixedWidth(300);
        auto* layout = new QVBoxLayout(page);
        layout->addWidget(new QLabel(QStringLiteral("first"), page));
        more = new QLabel(QStringLiteral("more"), page);
        more->setFixedHeight(200);
        more->hide();
        layout->addWidget(more);
        return page;
    });
    QWidget* page = m_window.findChild<QWidget*>(QStringLiteral("growing-page"));
    ASSERT_NE(page, nullptr);
    const int before = page->height();
    more->show();
    ASSERT_TRUE(test::spinUntil([&] { return page->height() >= before + 200; }));
    EXPECT_EQ(page->width(), 300);
    EXPECT_LE(std::abs(page->geometry().center().x() - barrier()->rect().center().x()), 1);
    EXPECT_LE(std::abs(page->geometry().center().y() - barrier()->rect().center().y()), 1);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(barrier(), &escape);
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

}  // namespace
}  // namespace vorblen
