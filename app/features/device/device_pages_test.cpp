// The device pages offscreen: the route snapshot as a table, the pairing form's refusals before
// any network traffic and its keyboard order, the paired-host section's rows and fingerprints,
// the touch settings and host card figures, the remote page's pills, the route details' cards,
// and the forwarding page over the real proxy controller and loopback server.
#include "app/features/device/device_pages.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QVBoxLayout>
#include <type_traits>

#include <gtest/gtest.h>

#include "app/chat/controller_proxy_link.h"
#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/async/completer.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/device/proxy_controller.h"
#include "app/device/remote_link.h"
#include "app/features/device/api_source_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/device/local_model_page.h"
#include "app/features/device/memory_page.h"
#include "app/features/device/proxy_page.h"
#include "app/features/device/remote_page.h"
#include "app/features/device/route_details_page.h"
#include "app/features/device/route_status.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/gateway/device_proxy_server.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/net/address_board.h"
#include "app/net/remote_clock.h"
#include "app/pairing/pairing_code.h"
#include "app/phone/api_source_controller.h"
#include "app/phone/phone_engine.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_pill.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// 64 hex digits, which decode to the 32 bytes that the fingerprint tests hand to fingerprintWords
// and fingerprintHex.
const QString kHostKey = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");

// English is fixed here because several tests compare against literals such as "2 layers" or "1
// item", which hold in this language alone.
const AppLocalizations& pageTexts() {
    return lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
}

// Builds a paired state by hand without touching the controller, which stays unpaired. Pages take
// it through render(), so a test can show a paired screen while chat().state().link is still
// empty. Neither info nor problem is set; tests add them as needed.
DeviceState pairedState(LinkStatus status) {
    DeviceState state;
    state.loaded = true;
    HostLink link;
    link.address = QStringLiteral("192.168.1.20:18251");
    link.hostKey = kHostKey;
    link.deviceName = QStringLiteral("Kitchen laptop");
    state.link = link;
    state.status = status;
    return state;
}

// ---- The route snapshot ----

struct RouteCase {
    // Goes into the failure trace, so a mismatch names its row of the table.
    const char* name;
    LinkStatus status;
    std::optional<LinkProblem> problem;
    LinkFacts facts;
    // The outside address the user has already been shown, or nothing. It is an input, like the
    // fields above it; the fields below are the expected results.
    std::optional<QString> seen;
    RouteState state;
    RouteNetwork network;
    int layers;
    // True when the route runs over an outside address that differs from the one in seen.
    bool fresh;
    QString trailing;
};

// Each row feeds a link status, a problem and link figures through routeSnapshot and checks what
// comes out. Two figures are adjusted on the way: a latency of 0 is shown as "1 ms", and a
// connected link with unknown layers counts as 2. A missing latency drops its part of the trailing
// text, so {.layers = 3} gives "3 layers" and not "– · 3 layers".
TEST(RouteSnapshotTest, FromTheStateAndTheLinkFigures) {
    const AppLocalizations& l10n = pageTexts();
    // A bracketed IPv6 address with a port, which the connected rows expect to be classed as
    // outside. It is also passed in the connecting and local-only rows, to show that those states
    // ignore it.
    const QString v6 = QStringLiteral("[2001:db8:4::1]:18251");
    const std::vector<RouteCase> cases{
        {"home address",
         LinkStatus::connected,
         std::nullopt,
         {.latencyMs = 12, .layers = 2, .address = QStringLiteral("192.168.1.20:18251")},
         std::nullopt,
         RouteState::connected,
         RouteNetwork::home,
         2,
         false,
         QStringLiteral("12 ms · 2 layers")},
        {"public IPv6 is outside and fresh",
         LinkStatus::connected,
         std::nullopt,
         {.latencyMs = 0, .layers = 3, .address = v6},
         std::nullopt,
         RouteState::connected,
         RouteNetwork::outside,
         3,
         true,
         QStringLiteral("1 ms · 3 layers")},
        {"seen outside address",
         LinkStatus::connected,
         std::nullopt,
         {.layers = 3, .address = v6},
         v6,
         RouteState::connected,
         RouteNetwork::outside,
         3,
         false,
         QStringLiteral("3 layers")},
        {"another outside address is fresh again",
         LinkStatus::connected,
         std::nullopt,
         {.layers = 3, .address = QStringLiteral("203.0.113.9:18251")},
         v6,
         RouteState::connected,
         RouteNetwork::outside,
         3,
         true,
         QStringLiteral("3 layers")},
        {"no IP address counts as home",
         LinkStatus::connected,
         std::nullopt,
         {.layers = 2, .address = QStringLiteral("peer.local:1")},
         std::nullopt,
         RouteState::connected,
         RouteNetwork::home,
         2,
         false,
         QStringLiteral("2 layers")},
        {"unknown layers are 2",
         LinkStatus::connected,
         std::nullopt,
         {.address = QStringLiteral("10.0.0.7:18251")},
         std::nullopt,
         RouteState::connected,
         RouteNetwork::home,
         2,
         false,
         QStringLiteral("2 layers")},
        {"idle with a problem is broken",
         LinkStatus::idle,
         LinkProblem::rejected,
         {},
         std::nullopt,
         RouteState::broken,
         RouteNetwork::home,
         0,
         false,
         l10n.offline()},
        {"idle without one is connecting",
         LinkStatus::idle,
         std::nullopt,
         {},
         std::nullopt,
         RouteState::connecting,
         RouteNetwork::home,
         0,
         false,
         l10n.statusConnecting()},
        {"connecting keeps no address",
         LinkStatus::connecting,
         LinkProblem::unreachable,
         {.address = v6},
         std::nullopt,
         RouteState::connecting,
         RouteNetwork::home,
         0,
         false,
         l10n.statusConnecting()},
        {"the host's own chat",
         LinkStatus::connected,
         std::nullopt,
         {.localOnly = true, .address = v6},
         std::nullopt,
         RouteState::localOnly,
         RouteNetwork::home,
         0,
         false,
         l10n.routeLocalOnly()},
    };
    // The rows are independent: each starts from a new paired state, and EXPECT rather than ASSERT
    // lets the rows after a failing one still run.
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceState state = pairedState(c.status);
        state.problem = c.problem;
        const RouteSnapshot snapshot = routeSnapshot(l10n, state, c.facts, c.seen);
        EXPECT_EQ(snapshot.state, c.state);
        EXPECT_EQ(snapshot.network, c.network);
        EXPECT_EQ(snapshot.layers, c.layers);
        EXPECT_EQ(snapshot.fresh, c.fresh);
        EXPECT_EQ(snapshot.trailing(l10n), c.trailing);
        // A local-only snapshot has no computer on the other side: the host label says so, and the
        // address is dropped although this row's figures carry one.
        if (c.state == RouteState::localOnly) {
            EXPECT_EQ(snapshot.labels.thisDevice, l10n.routeLocalOnly());
            EXPECT_EQ(snapshot.labels.host, l10n.routeNoComputer());
            EXPECT_FALSE(snapshot.address);
        } else {
            // pairedState leaves info unset, so the general host label stands in for a name. The
            // end of the next test covers a host that has told its name.
            EXPECT_EQ(snapshot.labels.host, l10n.hostLabel());
            EXPECT_EQ(snapshot.labels.network,
                      c.network == RouteNetwork::outside ? l10n.routeOutside() : l10n.routeHome());
        }
    }
}

// reason() returns a headline and a next step, and the two are chosen separately: imageBusy has
// the general failure headline but shares its next step with unreachable. A broken route without a
// recorded problem reads as unreachable, and so does a bad address.
TEST(RouteSnapshotTest, ReasonsOfABrokenRoute) {
    const AppLocalizations& l10n = pageTexts();
    const std::vector<std::tuple<std::optional<LinkProblem>, QString, QString>> cases{
        {std::nullopt, l10n.routeProblemUnreachable(), l10n.routeNextUnreachable()},
        {LinkProblem::rejected, l10n.routeProblemRejected(), l10n.routeNextRejected()},
        {LinkProblem::notRunning, l10n.routeProblemNotRunning(), l10n.routeNextNotRunning()},
        {LinkProblem::badAddress, l10n.routeProblemUnreachable(), l10n.routeNextUnreachable()},
        {LinkProblem::imageBusy, l10n.routeProblemFailed(), l10n.routeNextUnreachable()},
    };
    for (const auto& [problem, headline, next] : cases) {
        RouteSnapshot snapshot;
        snapshot.state = RouteState::broken;
        snapshot.problem = problem;
        EXPECT_EQ(snapshot.reason(l10n).first, headline);
        EXPECT_EQ(snapshot.reason(l10n).second, next);
    }
    // A problem left over from an earlier attempt must not surface once the route is connected, so
    // the state decides before the problem is looked at.
    RouteSnapshot connected;
    connected.state = RouteState::connected;
    connected.problem = LinkProblem::rejected;
    EXPECT_FALSE(connected.reason(l10n).first);
    // The name from the host's information replaces the general label. Empty link figures are
    // enough here, since the label does not depend on them.
    DeviceState named = pairedState(LinkStatus::connected);
    named.info = HostInfo{};
    named.info->hostName = QStringLiteral("Study PC");
    EXPECT_EQ(routeSnapshot(l10n, named, {}, std::nullopt).labels.host, QStringLiteral("Study PC"));
}

// ---- Pages over a real controller ----

// The vault's secrets, except that while holding, remote ticket reads wait for the test.
class TicketGate : public SecretStore {
public:
    explicit TicketGate(std::shared_ptr<SecretStore> inner) : m_inner(std::move(inner)) {}
    // The gate is awaited before the inner store is asked, so a held read has not reached the
    // vault yet. If the test completes the gate with an error, that error leaves through this
    // coroutine and the inner read never happens.
    QCoro::Task<std::optional<std::string>> read(QString name) override {
        auto waiting = gate(name);
        co_await std::move(waiting);
        auto reading = m_inner->read(name);
        co_return co_await std::move(reading);
    }
    // Writes and removals pass straight through even while holding; a test that holds reads can
    // still store a ticket.
    QCoro::Task<> write(QString name, std::string value) override { return m_inner->write(name, std::move(value)); }
    QCoro::Task<> remove(QString name) override { return m_inner->remove(name); }
    // The same gate as read(), so heldReads counts both kinds of read together.
    QCoro::Task<std::optional<QString>> readText(QString name) override {
        auto waiting = gate(name);
        co_await std::move(waiting);
        auto reading = m_inner->readText(name);
        co_return co_await std::move(reading);
    }

    // Must be set before the page under test starts its read. A read that has already passed the
    // gate is not caught afterwards.
    bool holding = false;
    // Counts the reads that were made to wait, not all reads: names without the ticket prefix and
    // reads made while holding is off leave it alone.
    int heldReads = 0;
    // One completer serves each held read. Completing it with an error makes the waiting reads
    // fail, which is how a locked keyring is played out.
    Completer<void> held;

private:
    // Takes the name by value because a coroutine keeps its own copy of such a parameter, while a
    // reference could dangle once the caller has moved on.
    QCoro::Task<> gate(QString name) {
        if (!holding || !name.startsWith(QLatin1String(kRemoteTicketEntryPrefix))) co_return;
        // Counted before the wait begins, so a test can see that a read has arrived while it is
        // still pending.
        ++heldReads;
        auto waiting = held.future();
        co_await std::move(waiting);
    }

    std::shared_ptr<SecretStore> m_inner;
};

// Gives the pages a real device controller over a temporary vault, with the network replaced at
// the connector. Overrides go in first, then the controller is read for the first time and its
// load awaited, so a test body starts with a loaded, unpaired controller. Tests then either drive
// the controller through the page or push a hand-built state into the page with render().
class DevicePagesTest : public ::testing::Test {
protected:
    DevicePagesTest() {
        installAppStyle();
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        // The remote link reads through the ticket gate, while secretStoreProvider above hands out
        // the vault's secrets directly. Holding therefore delays what goes through this link and
        // leaves the other users of the store running.
        scope.overrideWith(remoteLinkProvider, [this](AppScope& s) {
            return std::make_shared<RemoteLink>(tickets, s.shared(addressBoardProvider), s.read(remoteClockProvider));
        });
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        // Builds the connector with the provider's own factory and copies it, then replaces the
        // calls that would reach a host. Members not replaced below keep their real behaviour.
        scope.overrideWith(deviceConnectorProvider, [this](AppScope& s) {
            auto real = std::make_shared<DeviceConnector>(*deviceConnectorProvider.factory()(s));
            // Captures the fixture, so the scope that owns this connector has to be disposed while
            // the fixture's members still exist; the destructor sees to that.
            real->pairWithHost = [this](const PairWithHostArgs&) -> QCoro::Task<std::string> {
                // Counted before the optional wait, so pairCalls reaching 1 tells a test that the
                // request is out and its answer still pending.
                ++pairCalls;
                // With holdPairing set, the answer is whatever the test later completes
                // heldPairing with. This lets a test look at the busy form or delete it in
                // between.
                if (holdPairing) {
                    auto waiting = heldPairing.future();
                    co_return co_await std::move(waiting);
                }
                // The pairing result is 32 bytes, the same length as the decoded host key above.
                co_return std::string(32, 'k');
            };
            // No host answers here: every connection is refused at once.
            real->connect = [](const ConnectArgs&) -> QCoro::Task<std::shared_ptr<DeviceConnection>> {
                throw std::runtime_error("connect: refused");
                // Never reached, yet needed: the co_return makes this lambda a coroutine, so the
                // refusal arrives as a failed task when awaited. Without it the exception would be
                // thrown at the call itself.
                co_return std::shared_ptr<DeviceConnection>();
            };
            real->connectFirst = [](const ConnectFirstArgs&) -> QCoro::Task<std::shared_ptr<DeviceConnection>> {
                throw std::runtime_error("connect: refused");
                // Needed for the same reason as in connect above: it turns the throw into a failed
                // task.
                co_return std::shared_ptr<DeviceConnection>();
            };
            // Looking for the host finds nothing, which is an ordinary empty answer and not an
            // error.
            real->findHost = [](const FindHostArgs&) -> QCoro::Task<std::optional<std::string>> {
                co_return std::nullopt;
            };
            return real;
        });
        // The proxy server is a real one bound to loopback, so the forwarding tests meet real port
        // conflicts.
        scope.overrideWith(deviceProxyServerFactoryProvider, [](AppScope&) {
            return std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory());
        });
        scope.overrideWith(deviceProxyLinkProvider, makeControllerProxyLink);
        // The first read creates the controller, so the overrides above must already be in place.
        // It is an EXPECT because ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        // place() adds the page stack to the window's layout, so the window has to be prepared
        // before a test body runs.
        test::dressWindow(root);
    }
    // The pages were built with a reference to the scope, so they go first and the scope after
    // them. Disposing here, before member destruction, matters because heldPairing and the other
    // members the connector uses are declared after the scope and would be destroyed before it.
    // Deleting a null stack is harmless, which tests that remove it themselves rely on.
    ~DevicePagesTest() override {
        delete stack;
        scope.dispose();
    }
    DeviceController& chat() { return scope.read(deviceControllerProvider); }
    // The page as the root of a navigator in the window.
    template <typename Page>
    Page* place(Page* page) {
        // The page becomes the bottom of the stack, at depth 1; a page opened from it brings the
        // depth to 2.
        stack = new PageStack(page, &root);
        root.layout()->addWidget(stack);
        root.show();
        // Lets the pending show and layout events run, so visibility, sizes and focus are real by
        // the time the test looks.
        QApplication::processEvents();
        return page;
    }
    // An absent label gives an empty string, so a comparison with a non-empty text fails in a
    // readable way instead of crashing on null.
    static QString textOf(const QWidget* parent, const QString& key) {
        auto* label = parent->findChild<QLabel*>(key);
        return label ? label->text() : QString();
    }

    // Declared first because tickets is initialized from its secrets, and members are initialized
    // in the order of their declaration.
    test::ChatVault vault;
    std::shared_ptr<TicketGate> tickets = std::make_shared<TicketGate>(vault.secrets);
    AppScope scope;
    QWidget root;
    // Set by place() and deleted by the destructor. A test that deletes it early must set it back
    // to null, or it would be deleted twice.
    PageStack* stack = nullptr;
    int pairCalls = 0;
    bool holdPairing = false;
    Completer<std::string> heldPairing;
};

// The five inputs cover a host name, five number groups, a group over 255 and ports on both sides
// of the valid 1 to 65535. Each must end as badAddress with pairCalls still 0, meaning that the
// connector was never asked.
TEST_F(DevicePagesTest, BadAddressesAreRefusedWithoutAPairingCall) {
    PairForm* form = place(new PairForm(scope, &root));
    const QStringList addresses{QStringLiteral("studio.local:18251"), QStringLiteral("1.2.3.4.5"),
                                QStringLiteral("192.168.1.256"), QStringLiteral("192.168.1.5:0"),
                                QStringLiteral("192.168.1.5:65536")};
    auto* address = form->findChild<QLineEdit*>(QStringLiteral("host-address"));
    auto* code = form->findChild<QLineEdit*>(QStringLiteral("pairing-code"));
    // A filled-in code leaves the address as the one thing that can be refused. It is typed once
    // and stays in the field for each round.
    QTest::keyClicks(code, QStringLiteral("27-maple-river-83-lantern"));
    for (const QString& text : addresses) {
        SCOPED_TRACE(text.toStdString());
        address->setText(text);
        QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("pair-button")), Qt::LeftButton);
        // The refusal may arrive through the event loop, so the test waits until the form is no
        // longer busy before it reads the problem.
        ASSERT_TRUE(spinUntil([&] { return !form->busy(); }));
        EXPECT_EQ(form->problem(), LinkProblem::badAddress);
        EXPECT_TRUE(form->findChild<QWidget*>(QStringLiteral("pair-problem")));
        // The rejected text stays in the field for the user to correct.
        EXPECT_EQ(address->text(), text);
    }
    EXPECT_EQ(pairCalls, 0);
    EXPECT_FALSE(chat().state().link);
}

TEST_F(DevicePagesTest, TabGoesThroughTheFormInOrderAndTheNameDefaults) {
    PairForm* form = place(new PairForm(scope, &root));
    auto* address = form->findChild<QLineEdit*>(QStringLiteral("host-address"));
    EXPECT_EQ(form->findChild<QLineEdit*>(QStringLiteral("device-name"))->text(), pageTexts().defaultDeviceName());
    EXPECT_EQ(form->findChild<QLineEdit*>(QStringLiteral("pairing-code"))->placeholderText(),
              pageTexts().pairingCodeHint());
    address->setFocus();
    QStringList order{address->objectName()};
    // Three Tab presses from the address visit the code, the name and the button. Sending each key
    // to the current focus widget makes the chain depend on the real focus order.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("host-address"), QStringLiteral("pairing-code"),
                                  QStringLiteral("device-name"), QStringLiteral("pair-button")}));
    // Enter in the address and code fields moves on; in the name field it pairs (here: at once).
    address->setFocus();
    address->setText(QStringLiteral("  10.0.0.7:18300 "));
    QTest::keyClick(address, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("pairing-code"));
    // This Return goes to the code field and moves the focus to the name; the next one goes to the
    // name field and starts the pairing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return chat().state().link.has_value(); }));
    EXPECT_EQ(pairCalls, 1);
    EXPECT_EQ(chat().state().link->address, QStringLiteral("10.0.0.7:18300"));
}

// Pairing belongs to the controller and not to the form. The form is deleted while the answer is
// pending; the late answer must then touch no deleted widget and must still be saved.
TEST_F(DevicePagesTest, AnAnswerAfterTheFormIsGoneChangesNothingOnScreen) {
    holdPairing = true;
    // A QPointer turns null when its object is destroyed, so the check after the delete shows that
    // the form went with the stack.
    QPointer<PairForm> form = place(new PairForm(scope, &root));
    form->findChild<QLineEdit*>(QStringLiteral("host-address"))->setText(QStringLiteral("10.0.0.7"));
    form->pair();
    // The form may go only after the request has reached the connector; deleted earlier, the test
    // would not cover a pending answer.
    ASSERT_TRUE(spinUntil([&] { return pairCalls == 1; }));
    delete stack;
    // Keeps the fixture's destructor from deleting the stack a second time.
    stack = nullptr;
    EXPECT_FALSE(form);
    heldPairing.complete(std::string(32, 'k'));
    // The controller still finishes the pairing it was handed.
    ASSERT_TRUE(spinUntil([&] { return chat().state().link.has_value(); }));
    EXPECT_EQ(chat().state().link->address, QStringLiteral("10.0.0.7:18251"));
}

// Follows both faces of the button through one pairing: label alone, both during the fade, ring
// alone, and back again. The held pairing keeps the form busy for as long as the test needs.
TEST_F(DevicePagesTest, TheButtonCrossFadesToTheRingWhenMotionIsOn) {
    // Passing false leaves animations running for the widgets under this window; otherwise there
    // would be no moment with both faces visible. It is set before the form is built.
    setMotionScope(&root, false);
    holdPairing = true;
    PairForm* form = place(new PairForm(scope, &root));
    auto* button = form->findChild<QPushButton*>(QStringLiteral("pair-button"));
    QWidget* label = button->findChild<QWidget*>(QStringLiteral("label"));
    QWidget* ring = button->findChild<QWidget*>(QStringLiteral("busy"));
    ASSERT_TRUE(label && ring);
    EXPECT_TRUE(label->isVisible());
    EXPECT_FALSE(ring->isVisible());
    form->findChild<QLineEdit*>(QStringLiteral("host-address"))->setText(QStringLiteral("10.0.0.7"));
    form->pair();
    // No events are processed between pair() and this check, so the fade must already have begun
    // inside the call.
    EXPECT_TRUE(label->isVisible() && ring->isVisible()) << "both faces show while they cross-fade";
    EXPECT_FALSE(button->isEnabled());
    // The end of the fade is recognized by the graphics effect being gone, and not merely by the
    // label being hidden, so the ring is seen at rest.
    ASSERT_TRUE(spinUntil([&] { return !label->isVisible() && ring->isVisible() && !ring->graphicsEffect(); }));
    heldPairing.complete(std::string(32, 'k'));
    ASSERT_TRUE(spinUntil([&] { return label->isVisible() && !ring->isVisible() && !label->graphicsEffect(); }));
    EXPECT_TRUE(button->isEnabled());
}

// Pushes growing states into one section and checks that rows appear as their data does, then
// resizes the window to see the rows change their arrangement.
TEST_F(DevicePagesTest, TheSectionShowsTheRowsThatApplyAndStacksWhenNarrow) {
    QWidget* holder = place(new QWidget(&root));
    auto* section = new HostLinkSection(scope, holder);
    (new QVBoxLayout(holder))->addWidget(section);
    QApplication::processEvents();
    // The section reads the controller's own state until a test renders another one, and that
    // state has no pairing.
    EXPECT_FALSE(section->isVisible()) << "unpaired, the section takes no space";
    DeviceState state = pairedState(LinkStatus::connected);
    state.info = HostInfo{};
    state.info->model = QStringLiteral("Qwen3-8B");
    // A model is named but not running, so the name alone must not bring up the row.
    state.info->running = false;
    section->render(state);
    EXPECT_TRUE(section->isVisible());
    EXPECT_TRUE(section->findChild<QWidget*>(QStringLiteral("live-text")));
    EXPECT_FALSE(section->findChild<QLabel*>(QStringLiteral("host-model"))) << "no Model row without a running model";
    state.info->running = true;
    section->render(state);
    EXPECT_EQ(textOf(section, QStringLiteral("host-model")), QStringLiteral("Qwen3-8B"));
    // Vision adds a suffix to the model's value: "Qwen3-8B" becomes "Qwen3-8B · image input".
    state.info->vision = true;
    HostImageInfo image;
    image.model = QStringLiteral("SDXL Turbo");
    image.width = 1024;
    image.height = 768;
    image.steps = 4;
    state.info->image = image;
    // One memory is enough to show that the count is worded in the singular, "1 item".
    MemoryItem item;
    item.id = QStringLiteral("m-1");
    item.text = QStringLiteral("I like tea");
    state.memories = {item};
    section->render(state);
    EXPECT_EQ(textOf(section, QStringLiteral("host-model")), QStringLiteral("Qwen3-8B · image input"));
    EXPECT_EQ(textOf(section, QStringLiteral("host-image")), QStringLiteral("SDXL Turbo · 1024×768 · 4 steps"));
    auto* memory = section->findChild<SettingRow*>(QStringLiteral("memory-settings"));
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->spec().value, QStringLiteral("1 item"));

    const QByteArray key = QByteArray::fromHex(kHostKey.toLatin1());
    // The view points into key and owns nothing, so key must stay alive and unchanged while bytes
    // is in use.
    const std::string_view bytes(key.constData(), static_cast<size_t>(key.size()));
    // The label holds two lines, the words and then the hex form. The false argument asks for the
    // words that are not Chinese, as suits the English window.
    EXPECT_EQ(textOf(section, QStringLiteral("host-fingerprint")),
              fingerprintWords(bytes, false) + QLatin1Char('\n') + fingerprintHex(bytes));

    // Wide, narrow and wide again: the last step shows that stacking is undone when the space
    // comes back. Events are processed after each resize so that the layout has settled before the
    // rows are asked.
    root.resize(900, 900);
    QApplication::processEvents();
    for (auto* row : section->findChildren<LinkRow*>()) EXPECT_FALSE(row->stacked());
    root.resize(300, 900);
    QApplication::processEvents();
    for (auto* row : section->findChildren<LinkRow*>()) EXPECT_TRUE(row->stacked());
    root.resize(900, 900);
    QApplication::processEvents();
    for (auto* row : section->findChildren<LinkRow*>()) EXPECT_FALSE(row->stacked());
}

// A pushed page is no longer a child of the source it was opened from, so the source has to be
// carried along. The test checks both that the memory page finds the same provider and that
// something sits between it and the stack.
TEST_F(DevicePagesTest, TheMemoryRowOpensTheMemoryPageUnderTheSameSource) {
    auto* source = new ChatSource(ChatProvider::of(deviceControllerProvider), false, false, &root);
    auto* section = new HostLinkSection(scope, source);
    source->setPage(section);
    place(source);
    // The controller is unpaired, so without this state there would be no memory row to click.
    section->render(pairedState(LinkStatus::connected));
    QApplication::processEvents();
    QTest::mouseClick(section->findChild<QWidget*>(QStringLiteral("memory-settings")), Qt::LeftButton);
    ASSERT_EQ(stack->depth(), 2);
    auto* memory = stack->findChild<MemoryPage*>();
    ASSERT_TRUE(memory);
    EXPECT_EQ(ChatSource::of(memory), ChatProvider::of(deviceControllerProvider));
    EXPECT_NE(memory->parentWidget(), stack) << "the page sits under a copy of the source";
}

TEST_F(DevicePagesTest, FingerprintWordsFollowTheScriptOfChinese) {
    const QByteArray key = QByteArray::fromHex(kHostKey.toLatin1());
    const std::string_view bytes(key.constData(), static_cast<size_t>(key.size()));
    // The Chinese words belong to plain "zh" alone; Traditional Chinese and German both get the
    // other list.
    for (const auto& [tag, chinese] : {std::pair("zh", true), std::pair("zh_Hant", false), std::pair("de", false)}) {
        SCOPED_TRACE(tag);
        // A window of its own for each language, outside the fixture's root, so theme and locale
        // must both be set on it before the section is built. It takes the section with it at the
        // end of the round.
        QWidget scoped;
        setThemeScope(&scoped, buildAppTheme(Brightness::light, false));
        setLocalizationScope(&scoped, AppLocale::fromTag(QString::fromLatin1(tag)));
        auto* section = new HostLinkSection(scope, &scoped);
        section->render(pairedState(LinkStatus::connected));
        // Only the first line is compared, because the hex line below it does not change with the
        // language.
        EXPECT_EQ(textOf(section, QStringLiteral("host-fingerprint")).section(QLatin1Char('\n'), 0, 0),
                  fingerprintWords(bytes, chinese));
    }
}

// The feature list and the phone note are there from the start, but the pills wait for the host's
// information: showing "off" before the host has answered would state something not yet known.
TEST_F(DevicePagesTest, RemotePillsFollowTheHostInformation) {
    auto* page = place(new RemotePage(scope, &root));
    DeviceState state = pairedState(LinkStatus::connected);
    page->render(state);
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("remote-features")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("remote-phone-note")));
    EXPECT_TRUE(page->findChildren<StatusPill*>().isEmpty()) << "pills before the first host.info";
    state.info = HostInfo{};
    // One feature on and the other off, so that both wordings and the difference in colour are
    // covered by one render.
    state.info->remote = true;
    state.info->library = false;
    page->render(state);
    QApplication::processEvents();
    auto* remote = page->findChild<StatusPill*>(QStringLiteral("remote-feature-pill"));
    auto* library = page->findChild<StatusPill*>(QStringLiteral("library-feature-pill"));
    ASSERT_TRUE(remote && library);
    EXPECT_EQ(remote->accessibleName(), pageTexts().remoteFeatureOn());
    EXPECT_EQ(library->accessibleName(), pageTexts().remoteFeatureOff());
    EXPECT_NE(remote->fillColor(), library->fillColor());
}

TEST_F(DevicePagesTest, RouteDetailsShowTheirCardsAndLeavingMarksTheRouteSeen) {
    auto* home = new QWidget(&root);
    place(home);
    // Pushes the details page over home; the test finds it among the stack's children because the
    // call does not hand it back.
    openRouteDetails(home, scope);
    auto* page = stack->findChild<RouteDetailsPage*>();
    ASSERT_TRUE(page);
    DeviceState state = pairedState(LinkStatus::connected);
    state.info = HostInfo{};
    const QString outside = QStringLiteral("203.0.113.9:18251");
    // With nothing seen so far, an outside address makes the snapshot fresh, which brings up the
    // changed-route card. The three layers select the encryption text for 3.
    page->render(state,
                 routeSnapshot(pageTexts(), state, {.latencyMs = 30, .layers = 3, .address = outside}, std::nullopt));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("route-changed")));
    EXPECT_EQ(textOf(page, QStringLiteral("route-encryption-value")), pageTexts().routeEncryption3());
    EXPECT_EQ(textOf(page, QStringLiteral("route-address-value")), outside);
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("route-model"))) << "no model named";
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("route-speed")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("route-latency")));
    // A change the page does not show (a streamed piece of an answer) rebuilds nothing.
    QWidget* facts = page->findChild<QWidget*>(QStringLiteral("route-facts"));
    DeviceState streaming = state;
    LiveReply piece;
    piece.text = QStringLiteral("Once upon");
    streaming.live[QStringLiteral("c-1")] = piece;
    page->render(streaming, routeSnapshot(pageTexts(), streaming, {.latencyMs = 30, .layers = 3, .address = outside},
                                          std::nullopt));
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("route-facts")), facts);
    // Leaving is what records the address as seen. The same address then no longer counts as
    // fresh, as the check after it shows.
    stack->pop();
    EXPECT_EQ(scope.read(routeSeenProvider).state(), outside);
    EXPECT_FALSE(routeSnapshot(pageTexts(), state, {.layers = 3, .address = outside}, outside).fresh);

    // Broken: only the retry, which starts a connection attempt.
    openRouteDetails(home, scope);
    page = stack->findChild<RouteDetailsPage*>();
    DeviceState broken = pairedState(LinkStatus::idle);
    broken.problem = LinkProblem::unreachable;
    // Idle with a problem is the broken state, so the fact cards give way to the retry button.
    page->render(broken, routeSnapshot(pageTexts(), broken, {}, std::nullopt));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("route-facts")));
    auto* retry = page->findChild<QPushButton*>(QStringLiteral("route-retry"));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(chat().state().link == std::nullopt);
    QTest::mouseClick(retry, Qt::LeftButton);  // without a pairing the controller has nothing to do
    QApplication::processEvents();
    stack->pop();
    EXPECT_EQ(scope.read(routeSeenProvider).state(), outside) << "a page that was not fresh marks nothing";
}

// The ticket read is held so that the page can be caught waiting. It shows "…" until the read
// ends, and a read that fails ends in the same text as having no ticket, not in an error.
TEST_F(DevicePagesTest, TheTicketReadsOnceShowsItsWaitAndAFailedReadIsNotYet) {
    // Set before the page is opened, because the page may start its read at once.
    tickets->holding = true;
    auto* home = new QWidget(&root);
    place(home);
    openRouteDetails(home, scope);
    auto* page = stack->findChild<RouteDetailsPage*>();
    DeviceState state = pairedState(LinkStatus::connected);
    const RouteSnapshot snapshot = routeSnapshot(pageTexts(), state, {.layers = 2}, std::nullopt);
    page->render(state, snapshot);
    EXPECT_EQ(textOf(page, QStringLiteral("route-ticket-value")), QStringLiteral("…"));
    page->render(state, snapshot);
    // Two renders but one read: the page must keep its pending read across renders instead of
    // starting another.
    EXPECT_EQ(tickets->heldReads, 1) << "a rebuild read the store again";
    tickets->held.completeError(std::runtime_error("the keyring is locked"));
    ASSERT_TRUE(
        spinUntil([&] { return textOf(page, QStringLiteral("route-ticket-value")) == pageTexts().routeTicketNo(); }));
}

// ---- Touch settings and host card ----

class TouchSettingsTest : public DevicePagesTest {
protected:
    // The second argument selects the touch form, which makes DeviceSettingsPage build
    // SeaSettings. It runs after the base constructor, so it replaces the theme set there, and
    // before a page exists.
    TouchSettingsTest() { setThemeScope(&root, buildAppTheme(Brightness::light, true)); }
};

// Walks the card's three figures through their states. A figure without a value shows "—", and the
// accessible name joins label and value, as in "Latency: 1 ms" for a measured 0.
TEST_F(TouchSettingsTest, HostCardFiguresAndTheAbsentCardUnpaired) {
    auto* page = place(new DeviceSettingsPage(scope, &root));
    EXPECT_TRUE(page->touchForm());
    auto* sea = page->findChild<SeaSettings*>();
    ASSERT_TRUE(sea);
    DeviceState unpaired;
    unpaired.loaded = true;
    // The arguments are the state, the link figures, the address already seen and whether the
    // phone's proxy is on. The three phone rows stay away here because their providers have not
    // been switched on.
    sea->render(unpaired, {}, std::nullopt, false);
    QApplication::processEvents();
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("host-card")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("live-route")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("unpair")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("remote-settings")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("phone-proxy")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("local-model")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("api-source")));

    DeviceState state = pairedState(LinkStatus::connected);
    state.info = HostInfo{};
    sea->render(state, {.latencyMs = 0, .layers = 2, .address = QStringLiteral("192.168.1.20:18251")}, std::nullopt,
                false);
    QApplication::processEvents();
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("host-card")));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-latency-value"))->accessibleName(),
              pageTexts().statLatency() + QStringLiteral(": 1 ms"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-speed-value"))->accessibleName(),
              pageTexts().statSpeed() + QStringLiteral(": —"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-encrypted-value"))->accessibleName(),
              pageTexts().statEncrypted() + QStringLiteral(": 2 layers"));

    // The speed comes from an assistant message in the conversations, not from the link: 12.345 is
    // shown as "12.3 tok/s". The link figures now lack a latency, so that one falls back to the
    // dash.
    Conversation talk;
    talk.id = QStringLiteral("c-0000000000000001");
    ChatMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.speed = 12.345;
    talk.messages = {reply};
    state.conversations = {talk};
    sea->render(state, {.address = QStringLiteral("192.168.1.20:18251")}, std::nullopt, false);
    QApplication::processEvents();
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-latency-value"))->accessibleName(),
              pageTexts().statLatency() + QStringLiteral(": —"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-speed-value"))->accessibleName(),
              pageTexts().statSpeed() + QStringLiteral(": 12.3 tok/s"));

    // Latency and layers are both given here, yet both show a dash: figures from a link that is
    // not connected are not presented as current.
    state.status = LinkStatus::idle;
    sea->render(state, {.latencyMs = 40, .layers = 2}, std::nullopt, false);
    QApplication::processEvents();
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-latency-value"))->accessibleName(),
              pageTexts().statLatency() + QStringLiteral(": —"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("stat-encrypted-value"))->accessibleName(),
              pageTexts().statEncrypted() + QStringLiteral(": —"));
}

// Opens both dialogs from the card and closes each with Escape. The card renders a paired state
// while the controller stays unpaired, which shows which parts read the controller directly.
TEST_F(TouchSettingsTest, TheHostCardOpensItsDialogsAndEscapeClosesThem) {
    auto* page = place(new DeviceSettingsPage(scope, &root));
    auto* card = page->findChild<SeaHostCard*>();
    ASSERT_TRUE(card);
    DeviceState state = pairedState(LinkStatus::connected);
    state.info = HostInfo{};
    state.info->running = true;
    state.info->model = QStringLiteral("Qwen3-8B");
    card->render(state, routeSnapshot(pageTexts(), state, {.layers = 2}, std::nullopt), {.layers = 2});
    QApplication::processEvents();
    // The details dialog reads the controller's own state: unpaired, it opens nothing.
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("host-details")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(root.findChild<QWidget*>(QStringLiteral("host-details-dialog")));
    // Handing the state over directly goes round the controller, so the dialog has something to
    // show.
    showHostDetails(card, state);
    QWidget* dialog = nullptr;
    // The predicate also stores what it finds, so dialog is set as soon as the wait succeeds.
    ASSERT_TRUE(spinUntil([&] { return (dialog = root.findChild<QWidget*>(QStringLiteral("host-details-dialog"))); }));
    QStringList shown;
    for (auto* label : dialog->findChildren<QLabel*>()) shown << label->text();
    EXPECT_TRUE(shown.contains(QStringLiteral("192.168.1.20:18251")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Qwen3-8B")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Kitchen laptop")));
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("host-details-close"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text(), pageTexts().toolkitText(ToolkitLabel::close));
    // Sent to whatever has the focus and not to the dialog, so this also needs the dialog to have
    // taken the focus when it opened.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !root.findChild<QWidget*>(QStringLiteral("host-details-dialog")); }));

    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("change-address")), Qt::LeftButton);
    QLineEdit* field = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (field = root.findChild<QLineEdit*>(QStringLiteral("change-address-field"))); }));
    EXPECT_TRUE(field->text().isEmpty()) << "the controller holds no pairing";
    QTest::keyClick(field, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !root.findChild<QLineEdit*>(QStringLiteral("change-address-field")); }));
    // Escape leaves the pairing as it was; here that means there still is none.
    EXPECT_FALSE(chat().state().link);
}

TEST_F(TouchSettingsTest, ThePhoneRowsFollowTheirProviders) {
    // Overridden before the page is built, so the provider already says yes when the rows are
    // first made.
    scope.overrideWithValue(phoneProxyAvailableProvider, std::make_shared<bool>(true));
    auto* page = place(new DeviceSettingsPage(scope, &root));
    auto* sea = page->findChild<SeaSettings*>();
    sea->render(pairedState(LinkStatus::connected), {}, std::nullopt, false);
    QApplication::processEvents();
    auto* proxy = page->findChild<SettingRow*>(QStringLiteral("phone-proxy"));
    ASSERT_TRUE(proxy);
    // With the proxy off the row has no value at all, instead of a word for off.
    EXPECT_FALSE(proxy->spec().value);
    sea->render(pairedState(LinkStatus::connected), {}, std::nullopt, true);
    QApplication::processEvents();
    // Looked up again because a render may replace the rows, which would leave the earlier pointer
    // dangling.
    proxy = page->findChild<SettingRow*>(QStringLiteral("phone-proxy"));
    EXPECT_EQ(proxy->spec().value, pageTexts().optionOn());
}

// With both providers on, as on a phone, each row opens its page on the stack.
TEST_F(TouchSettingsTest, TheLocalModelAndApiSourceRowsOpenTheirPages) {
    scope.overrideWithValue(phoneLocalAvailableProvider, std::make_shared<bool>(true));
    scope.overrideWithValue(apiSourceAvailableProvider, std::make_shared<bool>(true));
    // The model folder and the source file both lie inside the test's vault, so opening the real
    // pages touches nothing outside it.
    scope.overrideWithValue(phoneModelFolderProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("local_models"))));
    scope.overrideWithValue(apiSourceFileProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("api-source.json"))));
    auto* page = place(new DeviceSettingsPage(scope, &root));
    auto* sea = page->findChild<SeaSettings*>();
    ASSERT_TRUE(sea);
    sea->render(pairedState(LinkStatus::connected), {}, std::nullopt, false);
    QApplication::processEvents();
    // The second argument is a null pointer that only carries the page's type; it is never
    // dereferenced. An ASSERT in here returns from the lambda alone, so the test goes on with the
    // next row.
    const auto opens = [&](const QString& row, auto* opened) {
        using Opened = std::remove_pointer_t<decltype(opened)>;
        SCOPED_TRACE(row.toStdString());
        auto* tap = page->findChild<SettingRow*>(row);
        ASSERT_TRUE(tap);
        QTest::mouseClick(tap, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return stack->depth() == 2; }));
        EXPECT_TRUE(stack->findChild<Opened*>());
        stack->pop();
        // Back to depth 1 before the next row, since the rows are on the settings page and the
        // depth check counts from there.
        ASSERT_TRUE(spinUntil([&] { return stack->depth() == 1; }));
    };
    opens(QStringLiteral("local-model"), static_cast<LocalModelPage*>(nullptr));
    opens(QStringLiteral("api-source"), static_cast<ApiSourcePage*>(nullptr));
}

// ---- The forwarding page over the real proxy controller ----

class ProxyPageTest : public DevicePagesTest {
protected:
    // Writes the settings through the config cipher so that the controller can read them back like
    // its own. It has to run before the proxy controller loads: writeSettings(p, false) leaves
    // version 1, enabled false and port p for it to find.
    void writeSettings(int port, bool enabled) {
        // The chat directory may not exist yet when the first file goes into it.
        QDir().mkpath(vault.chatDirectory());
        runTask(scope.read(configCipherProvider)
                    .write(QDir(vault.chatDirectory()).filePath(QStringLiteral("proxy.json")),
                           R"({"version":1,"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"port":)" +
                               std::to_string(port) + R"(,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})"));
    }
    ProxyController& proxy() { return scope.read(proxyControllerProvider); }
};

// One pass through a failed start, a retry, copying the key and replacing it. The port stays the
// same throughout, so the address shown at the end must equal the one after the first successful
// start.
TEST_F(ProxyPageTest, ABusyPortShowsItsBannerAndTheKeyIsOnlyCopied) {
    QTcpServer holder;
    // Port 0 lets the system pick a free port, which this socket then occupies; asking for it back
    // gives a port that is certainly taken.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const int busyPort = holder.serverPort();
    writeSettings(busyPort, false);
    auto* page = place(new ProxyPage(scope, &root));
    // The page is built before the settings have loaded, so the test waits for them before it
    // expects the switched-off view.
    runTask(proxy().loadedForTesting());
    QApplication::processEvents();
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("proxy-off")));

    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("proxy-switch")), Qt::LeftButton);
    // The start fails because the port is held, and the page reports it as a banner that names the
    // port.
    ASSERT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(QStringLiteral("proxy-port-in-use")) != nullptr; }));
    QStringList texts;
    for (auto* label : page->findChild<QWidget*>(QStringLiteral("proxy-port-in-use"))->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(pageTexts().errorPortInUse(busyPort))) << texts.join(QLatin1Char('|')).toStdString();

    // Off and on again once the port is free: the start is tried again.
    holder.close();
    // A failed start leaves the setting enabled, so the first click switches it off and the second
    // one starts again. Waiting for the off state in between keeps the two clicks from running
    // into each other.
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("proxy-switch")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !proxy().state().settings->enabled; }));
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("proxy-switch")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return proxy().state().running; }));
    QWidget* keyRow = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (keyRow = page->findChild<QWidget*>(QStringLiteral("proxy-key"))) != nullptr; }));
    auto* address = page->findChild<SettingRow*>(QStringLiteral("proxy-address"));
    ASSERT_TRUE(address);
    // Built from the port that was busy before: the retry uses the same port and does not move to
    // another.
    const QString base = QStringLiteral("http://127.0.0.1:%1/v1").arg(busyPort);
    EXPECT_EQ(address->spec().value, base);

    // Taken from the controller, because the page itself must not show the key.
    const QString key = proxy().state().settings->key;
    QTest::mouseClick(keyRow, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return QApplication::clipboard()->text() == key; }));
    ASSERT_TRUE(spinUntil([&] { return shownToast(page) != nullptr; }));
    // Looks through each widget on the page, after the copy and with the toast up, for the key in
    // accessible names and label texts. A screen reader would speak the former, so hiding the
    // visible text alone would not be enough.
    for (auto* widget : page->findChildren<QWidget*>()) {
        EXPECT_FALSE(widget->accessibleName().contains(key)) << widget->objectName().toStdString();
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_FALSE(label->text().contains(key));
        }
    }

    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("proxy-regenerate")), Qt::LeftButton);
    // Both conditions together: a new key has been stored and the server is running again with it.
    ASSERT_TRUE(spinUntil([&] { return proxy().state().settings->key != key && proxy().state().running; }));
    QApplication::processEvents();
    // The row is looked up anew, since the page may have been rebuilt after the key changed.
    keyRow = page->findChild<QWidget*>(QStringLiteral("proxy-key"));
    QTest::mouseClick(keyRow, Qt::LeftButton);
    // Compares with the controller's present key, so a row that still copied the old one would
    // fail here.
    ASSERT_TRUE(spinUntil([&] { return QApplication::clipboard()->text() == proxy().state().settings->key; }));
    EXPECT_EQ(page->findChild<SettingRow*>(QStringLiteral("proxy-address"))->spec().value, base);
}

}  // namespace
}  // namespace vorblen
