// The root's page stack with real widgets and key presses, offscreen.
#include "app/ui/navigator.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// A page with a field, as screens push them.
QWidget* pageWithField(const QString& name) {
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    auto* field = new QLineEdit(page);
    field->setObjectName(name + QStringLiteral("-field"));
    layout->addWidget(field);
    return page;
}

void pressNavigationKey(QWidget* target, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

class NavigatorTest : public ::testing::Test {
public:
    void SetUp() override {
        m_root = std::make_unique<QWidget>();
        m_stack = new QStackedWidget(m_root.get());
        m_stack->addWidget(new QWidget);
        m_key.navigator = m_stack;
        m_root->show();
    }

    std::unique_ptr<QWidget> m_root;
    QStackedWidget* m_stack = nullptr;
    NavigatorKey m_key;
};

TEST_F(NavigatorTest, PushShowsThePageAndBackKeysInsideItGoBackOne) {
    QWidget* home = m_key.currentPage();
    m_key.push(pageWithField(QStringLiteral("first")));
    QPointer<QWidget> second = pageWithField(QStringLiteral("second"));
    m_key.push(second);
    EXPECT_EQ(m_key.depth(), 3);
    EXPECT_EQ(m_key.currentPage(), second.data());
    EXPECT_EQ(m_key.currentContext(), second.data());

    // The field leaves Escape alone, so it reaches the page.
    pressNavigationKey(second->findChild<QLineEdit*>(), Qt::Key_Escape);
    EXPECT_EQ(m_key.currentPage()->objectName(), QStringLiteral("first"));
    // Sent from outside any event loop, the page's deferred delete has to be asked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull());

    pressNavigationKey(m_key.currentPage(), Qt::Key_Back);
    EXPECT_EQ(m_key.currentPage(), home);
    // The home page stays, whatever is pressed or asked.
    pressNavigationKey(home, Qt::Key_Escape);
    EXPECT_FALSE(m_key.pop());
    EXPECT_EQ(m_key.depth(), 1);
}

TEST_F(NavigatorTest, APageBelowTheTopIgnoresBackKeys) {
    QWidget* first = pageWithField(QStringLiteral("first"));
    m_key.push(first);
    m_key.push(pageWithField(QStringLiteral("second")));
    pressNavigationKey(first, Qt::Key_Escape);
    EXPECT_EQ(m_key.currentPage()->objectName(), QStringLiteral("second"));
}

TEST_F(NavigatorTest, PopToRootLeavesTheHomeAndPagesGoWithTheRoot) {
    QPointer<QWidget> first = pageWithField(QStringLiteral("first"));
    m_key.push(first);
    m_key.push(pageWithField(QStringLiteral("second")));
    m_key.popToRoot();
    EXPECT_EQ(m_key.depth(), 1);
    ASSERT_TRUE(test::spinUntil([&] { return first.isNull(); }));

    QPointer<QWidget> kept = pageWithField(QStringLiteral("kept"));
    m_key.push(kept);
    m_root.reset();
    EXPECT_TRUE(kept.isNull());
    // A key whose stack is gone does nothing.
    EXPECT_EQ(m_key.currentContext(), nullptr);
    EXPECT_FALSE(m_key.pop());
    m_key.push(nullptr);
}

}  // namespace
}  // namespace vorblen
