// The approval card on the host's own chat screen: the fake engine's model calls "run_command",
// the card shows the command and its risk, a press of "approve-once" runs it in real bash and the
// reply goes on; a press on a card a newer request replaced answers nothing.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/device/approval_card.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/chat_source.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/host_chat_fixture.h"
#include "tests/support/in_flight.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::callsRunCommand;
using test::says;
using test::spinUntil;

class HostChatScreen : public test::HostChatTest {
protected:
    void SetUp() override {
        installAppStyle();
        m_controller = &started();
        root.resize(900, 760);
        setThemeScope(&root, buildAppTheme(Brightness::light, false));
        setMotionScope(&root, true);
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(&root);
        auto* source = new ChatSource(ChatProvider::of(localChatControllerProvider), false, true, &root);
        source->resize(root.size());
        source->setPage(new ChatPage(*harness.scope, source));
        root.show();
    }
    void TearDown() override { delete root.findChild<ChatSource*>(); }

    ApprovalCard* card() const { return root.findChild<ApprovalCard*>(QStringLiteral("approval-card")); }
    // The card the screen shows for the controller's pending request, once it shows it.
    ApprovalCard* shownCard() {
        ApprovalCard* found = nullptr;
        spinUntil(
            [&] {
                const DeviceState& state = m_controller->state();
                for (ApprovalCard* c : root.findChildren<ApprovalCard*>()) {
                    if (state.approval && c->isVisible() && c->approval() == *state.approval) found = c;
                }
                return found != nullptr;
            },
            60s);
        return found;
    }
    static QAbstractButton* button(ApprovalCard* card, const char* key) {
        return card->findChild<QAbstractButton*>(QString::fromLatin1(key));
    }
    QString storedReply(const QString& id) const {
        for (const Conversation& c : m_controller->state().conversations) {
            if (c.id == id && !c.messages.empty()) return c.messages.back().text;
        }
        return {};
    }

    LocalChatController* m_controller = nullptr;
    QWidget root;
};

TEST_F(HostChatScreen, ApproveOnceRunsTheCommandAndAReplacedCardAnswersNothing) {
    const QString folder = harness.dir.filePath(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* name : {"gone.txt", "kept.txt"}) {
        QFile file(QDir(folder).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString id = conversation(true, ToolApprovalMode::manual, folder);
    m_controller->select(id);

    // Allow once, pressed on the card.
    engine.fake.setFaults(
        {{"chatScripts", Json::array({callsRunCommand({{"command", "rm gone.txt"}}), says("Removed it.")})}});
    auto sending = test::startInFlight(test::sent(m_controller->send(id, QStringLiteral("Tidy up."))));
    ApprovalCard* first = shownCard();
    ASSERT_NE(first, nullptr);
    const auto* detail = first->findChild<QPlainTextEdit*>(QStringLiteral("approval-detail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->toPlainText(), QStringLiteral("rm gone.txt"));
    const auto* risk = first->findChild<QWidget*>(QStringLiteral("approval-risk"));
    ASSERT_NE(risk, nullptr);
    EXPECT_EQ(risk->accessibleName(), toolRiskText(L10nContext::l10n(&root), ToolRisk::delete_));
    QAbstractButton* once = button(first, "approve-once");
    ASSERT_NE(once, nullptr);
    QTest::mouseClick(once, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return sending->done; }, 60s));
    EXPECT_FALSE(QDir(folder).exists(QStringLiteral("gone.txt")));
    EXPECT_EQ(storedReply(id), QStringLiteral("Removed it."));
    EXPECT_FALSE(m_controller->state().approval);
    EXPECT_TRUE(spinUntil([&] { return card() == nullptr; }));
    const std::vector<Json> afterFirst = chats();
    ASSERT_EQ(afterFirst.size(), 2u);
    EXPECT_EQ(afterFirst.back()["messages"].back().value("content", ""), "Exit code: 0\n(no output)");

    // A newer request replaces the card; a press on the old one does nothing, to either.
    engine.fake.setFaults(
        {{"chatScripts", Json::array({callsRunCommand({{"command", "rm kept.txt"}}), says("Left it.")})}});
    sending = test::startInFlight(test::sent(m_controller->send(id, QStringLiteral("And the other."))));
    ApprovalCard* replaced = shownCard();
    ASSERT_NE(replaced, nullptr);
    QPointer<QAbstractButton> staleOnce = button(replaced, "approve-once");
    const int staleNumber = *m_controller->state().approvalNumber;
    ToolApproval newer;
    newer.conversationId = id;
    newer.source = QStringLiteral("Files");
    newer.title = QStringLiteral("Write");
    auto asking = test::startInFlight(m_controller->requestApproval(newer));
    ASSERT_TRUE(m_controller->state().approval);
    EXPECT_EQ(m_controller->state().approval->title, QStringLiteral("Write"));
    // The old card is on its way out but not yet gone: the press a user could still land.
    ASSERT_FALSE(staleOnce.isNull());
    staleOnce->click();
    test::spinFor(20ms);
    EXPECT_FALSE(asking->done);
    EXPECT_EQ(m_controller->state().approval->title, QStringLiteral("Write"));
    EXPECT_NE(*m_controller->state().approvalNumber, staleNumber);
    // The replaced command was denied, not run, and the reply went on.
    ASSERT_TRUE(spinUntil([&] { return sending->done; }, 60s));
    EXPECT_TRUE(QDir(folder).exists(QStringLiteral("kept.txt")));
    EXPECT_EQ(chats().back()["messages"].back().value("content", ""),
              "Error: The user declined this command. Do not run it again unless asked.");
    EXPECT_EQ(storedReply(id), QStringLiteral("Left it."));

    // The newer request is still the one pending, and its number answers it.
    m_controller->answerApproval(ApprovalChoice::deny, *m_controller->state().approvalNumber);
    ASSERT_TRUE(spinUntil([&] { return asking->done; }));
    EXPECT_EQ(asking->value, ApprovalChoice::deny);
    EXPECT_FALSE(m_controller->state().approval);
}

}  // namespace
}  // namespace vorblen
