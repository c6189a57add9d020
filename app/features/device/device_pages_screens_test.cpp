// The device pages on Xvfb, light and dark, against the committed references: the pairing form
// idle, busy and refused; the device settings wide, narrow and in Simplified Chinese; the route
// details at home, outside and fresh, and broken; the remote page with and without pills; the
// forwarding page off, on and with its port taken; the touch settings with and without a host.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <deque>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/async/completer.h"
#include "app/core/content_folders.h"
#include "app/features/device/api_source_page.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/device/local_model_page.h"
#include "app/features/device/memory_page.h"
#include "app/features/device/prompts_page.h"
#include "app/features/device/proxy_page.h"
#include "app/features/device/remote_page.h"
#include "app/features/device/route_details_page.h"
#include "app/features/device/skills_page.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using test::spinUntil;

// Set during the program's static initialisation, before any test body runs. RunsOnItsOwnServer
// checks the result, so a setup that reports failure has a test of its own to show it.
const bool kDevicePagesOnXvfb = test::runBeforeApplication(&test::useXvfb);

const QString kScreensHostKey = QStringLiteral("9a3c5e7f00112233445566778899aabbccddeeff0123456789abcdef01234567");

// The common starting point of the pictures: a loaded, paired device with fixed host details, one
// conversation and three memories. It returns a fresh value, so a case can change its copy without
// touching another. Since info and link are always filled in, callers may reach through them
// directly, as RemotePage does.
DeviceState screenState(LinkStatus status) {
    DeviceState state;
    state.loaded = true;
    HostLink link;
    link.address = QStringLiteral("192.168.1.20:18251");
    link.hostKey = kScreensHostKey;
    link.deviceName = QStringLiteral("Kitchen laptop");
    state.link = link;
    state.status = status;
    HostInfo info;
    info.running = true;
    info.hostName = QStringLiteral("Study PC");
    info.model = QStringLiteral("Qwen3-8B-Instruct-Q4_K_M");
    info.vision = true;
    HostImageInfo image;
    image.model = QStringLiteral("SDXL Turbo");
    image.width = 1024;
    image.height = 1024;
    image.steps = 4;
    info.image = image;
    state.info = info;
    Conversation talk;
    talk.id = QStringLiteral("c-0000000000000001");
    ChatMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.speed = 23.46;
    talk.messages = {reply};
    state.conversations = {talk};
    MemoryItem item;
    item.id = QStringLiteral("m-00000001");
    item.text = QStringLiteral("I drink my tea without sugar.");
    // The same entry three times, id included; MemoryPage clears the list and fills in its own
    // entries with separate ids.
    state.memories = {item, item, item};
    return state;
}

// Cases name just the fields that differ, as in {.touch = true}, which keeps 480 by 860 and
// English.
struct Shot {
    QSize size{480, 860};
    bool touch = false;
    QString locale = QStringLiteral("en");
};

// Gives each test its own vault and scope, and pairing attempts that fail or wait on demand. A
// picture goes through root(), then show(), then a render with made-up state, then settle(). The
// root lives in the fixture, so the page stays valid until the next root() call or the end of the
// test.
class DevicePageScreens : public ::testing::Test {
protected:
    DevicePageScreens() {
        installAppStyle();
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        scope.overrideWith(deviceConnectorProvider, [this](AppScope& s) {
            // Runs the provider's own factory and copies its result, so that pairWithHost alone is
            // replaced and the connector's other functions stay as they were. Reading the provider
            // here instead would lead back into this override.
            auto real = std::make_shared<DeviceConnector>(*deviceConnectorProvider.factory()(s));
            real->pairWithHost = [this](const PairWithHostArgs&) -> QCoro::Task<std::string> {
                // The refusal is looked up at each attempt, so a test can change it between cases.
                // As this is a coroutine, the exception reaches the caller when it awaits the
                // task.
                if (!refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
                // With no refusal set, the attempt stays suspended on a completer the fixture
                // owns, which holds the form in its busy state. A deque leaves its existing
                // elements in place when it grows, so earlier attempts are not moved while they
                // wait.
                held.emplace_back();
                auto waiting = held.back().future();
                co_return co_await std::move(waiting);
            };
            return real;
        });
        // Waits for the stored state, so that a late load cannot redraw a page after a test has
        // rendered its own state.
        EXPECT_TRUE(spinUntil([&] { return scope.read(deviceControllerProvider).state().loaded; }));
    }
    ~DevicePageScreens() override {
        // The order matters: the widgets refer to the scope and go first, then the waiting
        // attempts are failed so that their coroutines can end, and the events they queue run
        // while the scope still exists. Disposing the scope earlier would leave them to resume
        // against a controller that is gone.
        m_root.reset();
        for (Completer<std::string>& attempt : held)
            attempt.completeError(std::runtime_error("refused:pairing_closed"));
        QApplication::processEvents();
        scope.dispose();
    }

    // A themed, localized root at the size holding a page stack with the page built by `make`.
    QWidget* root(QSize size, Brightness brightness, bool touch, const QString& locale = QStringLiteral("en")) {
        // Assigning the new root deletes the previous one with its stack and page, so pointers
        // from an earlier call are dead after this line.
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(QStringLiteral("test-root"));
        AppTheme theme = buildAppTheme(brightness, touch);
        // The fonts follow the locale, so the Chinese case is drawn with the families chosen for
        // it. They are set before the theme is moved into the scope.
        theme.fontFamilies = fontFamiliesFor(locale);
        setThemeScope(m_root.get(), std::move(theme));
        setMotionScope(m_root.get(), true, true);  // the busy ring stands still for the picture
        setLocalizationScope(m_root.get(), AppLocale::fromTag(locale));
        setOverlayHost(m_root.get());
        m_root->resize(size);
        new QVBoxLayout(m_root.get());
        // Without margins the stack fills the root, and the picture has the exact size of the
        // case.
        m_root->layout()->setContentsMargins(0, 0, 0, 0);
        return m_root.get();
    }
    void show(QWidget* page) {
        // The page becomes the root of a real PageStack, so pageStackOf finds a stack from
        // anywhere inside it. A root() call has to come first, since the stack is parented to
        // m_root.
        auto* stack = new PageStack(page, m_root.get());
        m_root->layout()->addWidget(stack);
        m_root->move(0, 0);
        m_root->show();
        // Keeps the pointer off the page so that nothing is drawn as hovered. The window sits at
        // 0,0 and the largest sizes used are 900 wide and 1380 high, so 1990,1390 lies outside
        // them all.
        QCursor::setPos(1990, 1390);
        QApplication::processEvents();
    }
    // processEvents alone does not carry out deleteLater calls made at this level, so the deferred
    // deletes are sent by hand. It makes three passes because handling one round can queue more
    // layout, paint or delete events.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Each picture in both brightnesses: `make` builds the page under the root and puts it in
    // the case's state.
    void expectPictures(const QString& name, const std::function<QWidget*(QWidget* root)>& make, Shot shot = Shot()) {
        // Calls make twice, once per brightness, so make has to build a new page each time and not
        // keep one from the earlier call. The name gets a suffix: pair-form-idle is compared as
        // pair-form-idle-light and pair-form-idle-dark.
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            QWidget* parent = root(shot.size, brightness, shot.touch, shot.locale);
            QWidget* page = make(parent);
            settle();
            // The picture covers the whole window, while the accessibility check starts at the
            // widget that make returned, which can be a smaller part of it, such as the form
            // inside its holder.
            test::expectLooksLike(parent->window(), full);
            test::expectAccessible(page);
        }
    }

    test::ChatVault vault;
    AppScope scope;
    // The text a pairing attempt fails with; while it is empty, attempts wait in held instead.
    QString refusal;
    std::deque<Completer<std::string>> held;  // the attempts left waiting
    std::unique_ptr<QWidget> m_root;
};

TEST(DevicePagesOnXvfb, RunsOnItsOwnServer) {
    ASSERT_TRUE(kDevicePagesOnXvfb);
}

TEST_F(DevicePageScreens, PairForm) {
    auto form = [this](QWidget* parent) {
        auto* holder = new QWidget(parent);
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(24, 24, 24, 24);
        auto* made = new PairForm(scope, holder, true);
        column->addWidget(made);
        // The stretch takes the spare height, so the form stays at the top at its natural size.
        column->addStretch(1);
        show(holder);
        return made;
    };
    // Fills in the address and the code, leaves the name as the form set it, and calls pair()
    // directly. pair() returns while the attempt is still running, so a case that wants the result
    // must wait for busy() to turn false.
    auto attempt = [](PairForm* made, const QString& address) {
        made->findChild<QLineEdit*>(QStringLiteral("host-address"))->setText(address);
        made->findChild<QLineEdit*>(QStringLiteral("pairing-code"))
            ->setText(QStringLiteral("27-maple-river-83-lantern"));
        made->pair();
    };
    expectPictures(QStringLiteral("pair-form-idle"), form);
    // refusal has not been set yet, so the attempt is held and the picture shows the form at work.
    // This case has to stay ahead of the line that sets refusal.
    expectPictures(QStringLiteral("pair-form-busy"), [&](QWidget* parent) {
        PairForm* made = form(parent);
        attempt(made, QStringLiteral("192.168.1.5"));
        return made;
    });
    refusal = QStringLiteral("refused:wrong_code");
    expectPictures(QStringLiteral("pair-form-wrong-code"), [&](QWidget* parent) {
        PairForm* made = form(parent);
        attempt(made, QStringLiteral("192.168.1.5"));
        EXPECT_TRUE(spinUntil([&] { return !made->busy(); }));
        return made;
    });
    // Differs from the case before just in the typed address, a host name where that one had an IP
    // address; refusal is still set.
    expectPictures(QStringLiteral("pair-form-bad-address"), [&](QWidget* parent) {
        PairForm* made = form(parent);
        attempt(made, QStringLiteral("studio.local"));
        EXPECT_TRUE(spinUntil([&] { return !made->busy(); }));
        return made;
    });
}

TEST_F(DevicePageScreens, DeviceSettings) {
    auto settings = [this](QWidget* parent) {
        auto* page = new DeviceSettingsPage(scope, parent);
        show(page);
        // Draws the section from made-up state, without a host or a pairing in the controller. It
        // comes after show(), so this state replaces what the page drew when it opened.
        page->findChild<HostLinkSection*>()->render(screenState(LinkStatus::connected));
        return page;
    };
    // Each size has its own height, since the content needs more room when it is narrow: 1380 at a
    // width of 340 against 1180 at 900.
    expectPictures(QStringLiteral("device-settings-wide"), settings, {.size = {900, 1180}});
    expectPictures(QStringLiteral("device-settings-narrow"), settings, {.size = {340, 1380}});
    expectPictures(QStringLiteral("device-settings-zh"), settings,
                   {.size = {900, 1100}, .locale = QStringLiteral("zh")});
}

TEST_F(DevicePageScreens, RouteDetails) {
    const QString home = QStringLiteral("192.168.1.20:18251");
    // An IPv6 address is written in brackets so that the port's colon can be told from the
    // address's own.
    const QString outside = QStringLiteral("[2001:db8:4::1]:18251");
    auto details = [this](DeviceState state, LinkFacts facts) {
        // The returned lambda runs after details() has returned, so it holds copies of state and
        // facts; references to the parameters would dangle. The page builders below do the same.
        return [this, state, facts](QWidget* parent) {
            auto* page = new RouteDetailsPage(scope, parent);
            show(page);
            page->render(state, routeSnapshot(L10nContext::l10n(page), state, facts, std::nullopt));
            settle();
            // The ticket check answers from the store; draw its answer.
            page->render(state, routeSnapshot(L10nContext::l10n(page), state, facts, std::nullopt));
            return page;
        };
    };
    // A broken link is an idle status together with a problem; its picture is drawn with empty
    // link facts, as there is no latency or address to show.
    DeviceState broken = screenState(LinkStatus::idle);
    broken.problem = LinkProblem::notRunning;
    for (const bool touch : {true, false}) {
        const QString look = touch ? QString() : QStringLiteral("-desktop");
        expectPictures(QStringLiteral("route-details-home") + look,
                       details(screenState(LinkStatus::connected), {.latencyMs = 14, .layers = 2, .address = home}),
                       {.touch = touch});
        // The desktop look is compared for the home route alone. That makes four names,
        // route-details-home, -outside, -broken and -home-desktop, and eight pictures with both
        // brightnesses.
        if (!touch) continue;
        expectPictures(QStringLiteral("route-details-outside"),
                       details(screenState(LinkStatus::connected), {.latencyMs = 86, .layers = 3, .address = outside}),
                       {.touch = true});
        expectPictures(QStringLiteral("route-details-broken"), details(broken, {}), {.touch = true});
    }
}

TEST_F(DevicePageScreens, RemotePage) {
    auto remote = [this](bool withInfo) {
        return [this, withInfo](QWidget* parent) {
            auto* page = new RemotePage(scope, parent);
            show(page);
            DeviceState state = screenState(LinkStatus::connected);
            if (withInfo) {
                state.info->remote = true;
                state.info->library = false;
            } else {
                // Here the host's details are absent altogether, which is a different state from
                // details whose flags are off.
                state.info.reset();
            }
            page->render(state);
            return page;
        };
    };
    expectPictures(QStringLiteral("remote-page-pills"), remote(true), {.touch = true});
    expectPictures(QStringLiteral("remote-page-none"), remote(false), {.touch = true});
}

TEST_F(DevicePageScreens, ProxyPage) {
    // Lets the controller finish loading first, so that its own result does not arrive later and
    // replace the state a case renders.
    test::runTask(scope.read(proxyControllerProvider).loadedForTesting());
    auto proxy = [this](ProxyState state) {
        return [this, state](QWidget* parent) {
            auto* page = new ProxyPage(scope, parent);
            show(page);
            page->render(state);
            return page;
        };
    };
    ProxyState off;
    off.settings = ProxySettings{};
    // Each state starts as a copy of the one before: on is off with forwarding enabled, and busy
    // is on with running cleared and portBusy set. The busy picture therefore still has the
    // setting enabled and the same key.
    ProxyState on = off;
    on.settings->enabled = true;
    on.settings->key = QStringLiteral("vb-0123456789abcdefghijklmnopqrstuv");
    on.running = true;
    ProxyState busy = on;
    busy.running = false;
    busy.portBusy = true;
    expectPictures(QStringLiteral("proxy-page-off"), proxy(off), {.touch = true});
    expectPictures(QStringLiteral("proxy-page-on"), proxy(on), {.touch = true});
    expectPictures(QStringLiteral("proxy-page-busy"), proxy(busy), {.touch = true});
}

TEST_F(DevicePageScreens, TouchSettings) {
    auto touch = [this](std::optional<DeviceState> state) {
        return [this, state](QWidget* parent) {
            auto* page = new DeviceSettingsPage(scope, parent);
            show(page);
            DeviceState unpaired;
            unpaired.loaded = true;
            // An absent state stands for a device that has loaded and has no host. Both cases pass
            // the same link facts, so the two pictures differ through the state and the size.
            page->findChild<SeaSettings*>()->render(
                state.value_or(unpaired),
                {.latencyMs = 14, .layers = 2, .address = QStringLiteral("192.168.1.20:18251")}, std::nullopt, false);
            return page;
        };
    };
    expectPictures(QStringLiteral("touch-settings"), touch(screenState(LinkStatus::connected)),
                   {.size = {420, 1380}, .touch = true});
    expectPictures(QStringLiteral("touch-settings-unpaired"), touch(std::nullopt), {.size = {420, 900}, .touch = true});
}

TEST_F(DevicePageScreens, MemoryPage) {
    auto memory = [this](std::vector<QString> texts, MemoryNotice notice) {
        return [this, texts, notice](QWidget* parent) {
            auto* page = new MemoryPage(scope, parent);
            show(page);
            DeviceState state = screenState(LinkStatus::connected);
            state.memories.clear();
            for (size_t i = 0; i < texts.size(); ++i) {
                MemoryItem item;
                // The index completes the id, so the third text gets m-00000002. Ids keep their
                // length for up to ten texts.
                item.id = QStringLiteral("m-0000000%1").arg(i);
                item.text = texts[i];
                state.memories.push_back(item);
            }
            state.memoryNotice = notice;
            page->render(state);
            return page;
        };
    };
    expectPictures(QStringLiteral("memory-page-items"),
                   memory({QStringLiteral("Answer in British English and call me Sam."),
                           QStringLiteral("I drink my tea without sugar."),
                           QStringLiteral("My projects are in Rust and C++; prefer short examples with comments.")},
                          MemoryNotice::notSaved),
                   {.size = {560, 860}});
    // A notice can come with an empty list too, so this picture covers the notice and the empty
    // look together.
    expectPictures(QStringLiteral("memory-page-empty"), memory({}, MemoryNotice::keptUnreadable), {.size = {560, 860}});
}

// n sets both the end of the id and the day: 2 gives an id ending in 2 and 2 May 2024 at 12:00
// UTC. The fixed date keeps the pictures the same from run to run. n should be a single digit, so
// that ids keep their length and the day is valid.
SharedPrompt screenPrompt(int n, const QString& name, const QString& description, const QString& by) {
    SharedPrompt prompt;
    prompt.id = QStringLiteral("p-000000000000000%1").arg(n);
    prompt.name = name;
    prompt.description = description;
    prompt.system = QStringLiteral("Be helpful.");
    prompt.updatedBy = by;
    prompt.updatedAt = QDateTime(QDate(2024, 5, n), QTime(12, 0), Qt::UTC);
    return prompt;
}

TEST_F(DevicePageScreens, PromptsPage) {
    auto prompts = [this](QList<SharedPrompt> list, bool loaded, bool problem) {
        return [this, list, loaded, problem](QWidget* parent) {
            auto* page = new PromptsPage(scope, {}, parent);
            show(page);
            // The first listing fails without a host; the picture shows the case's state.
            EXPECT_TRUE(spinUntil([&] { return scope.read(deviceControllerProvider).state().problem.has_value(); }));
            // Lets the page finish drawing that failure, so that the render below has the last
            // word.
            settle();
            DeviceState state = screenState(LinkStatus::connected);
            state.prompts = list;
            state.promptsLoaded = loaded;
            if (problem) {
                state.problem = LinkProblem::unreachable;
            } else {
                state.problem.reset();
            }
            page->render(state);
            return page;
        };
    };
    expectPictures(
        QStringLiteral("prompts-page-list"),
        prompts(
            {screenPrompt(1, QStringLiteral("Code reviewer"),
                          QStringLiteral("Reads a diff and lists what to fix first."), QStringLiteral("Studio Mac")),
             screenPrompt(2, QStringLiteral("Tutor"), QString(), QStringLiteral("Sam's phone")),
             screenPrompt(3, QStringLiteral("Translator"), QStringLiteral("Turns any text into plain British English."),
                          QStringLiteral("Laptop"))},
            true, false),
        {.size = {560, 760}});
    // An empty list has two looks, told apart by promptsLoaded: here the listing is over and a
    // problem is shown, while in the next case it is still under way.
    expectPictures(QStringLiteral("prompts-page-empty"), prompts({}, true, true), {.size = {560, 760}});
    expectPictures(QStringLiteral("prompts-page-loading"), prompts({}, false, false), {.size = {560, 560}});
}

TEST_F(DevicePageScreens, PromptEditor) {
    expectPictures(
        QStringLiteral("prompt-editor-failed"),
        [this](QWidget* parent) {
            auto* page = new PromptEditorPage(
                scope, screenPrompt(1, QStringLiteral("Code reviewer"), QStringLiteral("Reads a diff."), QString()),
                parent);
            // The text goes in before save(), so the editor holds a changed prompt when the
            // attempt fails, and the picture shows the text still in its field.
            page->findChild<QPlainTextEdit*>(QStringLiteral("prompt-system-field"))
                ->setPlainText(QStringLiteral("You review code. List the three most important fixes first, then "
                                              "the smaller ones, each with the line it concerns."));
            show(page);
            page->save();  // no host answers: refused
            // The save ends later, on the event loop, so the picture has to wait until the page
            // reports the failure.
            EXPECT_TRUE(spinUntil([&] { return page->failed(); }));
            settle();
            return page;
        },
        {.size = {560, 760}});
}

TEST_F(DevicePageScreens, SkillsPage) {
    auto skills = [this](bool withLocal, bool withHost) {
        return [this, withLocal, withHost](QWidget* parent) {
            auto* page = new SkillsPage(scope, parent);
            show(page);
            // Runs what the page queued on opening before the case's state is drawn over it.
            settle();
            DeviceState state = screenState(LinkStatus::connected);
            state.skills.clear();
            state.hostSkills.clear();
            if (withLocal) {
                Skill report;
                report.id = QStringLiteral("report-writer");
                report.name = QStringLiteral("Report Writer");
                report.description = QStringLiteral("Writes weekly reports from notes, with a summary first.");
                report.files = {QStringLiteral("ref/a.md"), QStringLiteral("ref/b.md")};
                // The opposite of the first skill: switched off, with scripts and without a
                // description, so one picture covers both kinds of row.
                Skill off;
                off.id = QStringLiteral("csv-tools");
                off.name = QStringLiteral("CSV Tools");
                off.enabled = false;
                off.hasScripts = true;
                state.skills = {report, off};
            }
            if (withHost) {
                Skill shared;
                shared.id = QStringLiteral("style-guide");
                shared.name = QStringLiteral("Style Guide");
                shared.description = QStringLiteral("The house style for every document.");
                shared.fromHost = true;
                // Skills shared by the host travel in their own list and are also marked fromHost;
                // the local ones stay in skills.
                state.hostSkills = {shared};
            }
            page->render(state);
            return page;
        };
    };
    expectPictures(QStringLiteral("skills-page-list"), skills(true, true), {.size = {600, 760}});
    expectPictures(QStringLiteral("skills-page-empty"), skills(false, false), {.size = {600, 560}});
}

TEST_F(DevicePageScreens, ApiSource) {
    // Points the settings file into the test's vault. This must come before the controller's first
    // read on the next line of code, which loads from that path.
    scope.overrideWithValue(apiSourceFileProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("api-source.json"))));
    test::runTask(scope.read(apiSourceControllerProvider).loadedForTesting());
    auto source = [this](std::optional<ApiSourceState> shown, QString address) {
        return [this, shown, address](QWidget* parent) {
            auto* page = new ApiSourcePage(scope, parent);
            show(page);
            page->findChild<QLineEdit*>(QStringLiteral("api-source-address"))->setText(address);
            // Without a state the page stays as it opened, on the controller's own loaded
            // settings; that is the empty picture. Otherwise the state is rendered after the
            // address was typed.
            if (shown) page->render(*shown);
            settle();
            return page;
        };
    };
    ApiSourceState ready;
    ready.loaded = true;
    ready.settings = ApiSourceSettings{.baseUrl = QStringLiteral("http://192.168.1.5:1234/v1"),
                                       .model = QStringLiteral("qwen3-8b-instruct"),
                                       .vision = true};
    ready.hasKey = true;
    ready.models = {QStringLiteral("qwen3-8b-instruct"), QStringLiteral("llama-3.2-3b")};
    ready.checked = true;
    // Starts from ready and takes away what a failed check cannot show: the models, the chosen
    // model, the key and the checked mark. The base address stays.
    ApiSourceState failed = ready;
    failed.checked = false;
    failed.models.clear();
    failed.settings->model.clear();
    failed.hasKey = false;
    failed.problem = ApiProblem::unreachable;
    // Built from scratch and not from ready, so no models, key or earlier result show while the
    // check runs.
    ApiSourceState checking;
    checking.loaded = true;
    checking.settings = ApiSourceSettings{.baseUrl = QStringLiteral("http://192.168.1.5:1234/v1"), .model = {}};
    checking.checking = true;
    expectPictures(QStringLiteral("api-source-empty"), source(std::nullopt, QString()), {.size = {560, 620}});
    expectPictures(QStringLiteral("api-source-testing"), source(checking, QStringLiteral("192.168.1.5:1234")),
                   {.size = {560, 620}});
    expectPictures(QStringLiteral("api-source-ready"), source(ready, QStringLiteral("http://192.168.1.5:1234/v1")),
                   {.size = {560, 860}});
    expectPictures(QStringLiteral("api-source-problem"), source(failed, QStringLiteral("192.168.1.5:1234")),
                   {.size = {560, 760}});
}

TEST_F(DevicePageScreens, LocalModel) {
    QTemporaryDir models;
    // Set before the page is built, so the page lists this folder.
    scope.overrideWithValue(phoneModelFolderProvider, std::make_shared<QString>(models.path()));
    // One name ends in .gguf and the other in .GGUF, so both spellings are in the folder. The
    // second size is exactly 4 GiB, one more than an unsigned 32-bit number can hold, which is why
    // the sizes are long long.
    for (const auto& [name, size] : {std::pair{QStringLiteral("Qwen3-1.7B-Q4_K_M.gguf"), 1107409472LL},
                                     std::pair{QStringLiteral("gemma-3-4b-it-Q4_0.GGUF"), 4294967296LL}}) {
        QFile file(models.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Sets the length without writing any data; on file systems with sparse files the
        // gigabytes take almost no space.
        ASSERT_TRUE(file.resize(size));
    }
    const auto local = [this](QWidget* parent) {
        auto* page = new LocalModelPage(scope, parent);
        show(page);
        // The files are listed after the page opens, so the picture waits until the page says it
        // has them.
        EXPECT_TRUE(spinUntil([&] { return page->listed(); }));
        settle();
        return page;
    };
    expectPictures(QStringLiteral("local-model"), local, {.size = {560, 760}});
}

}  // namespace
}  // namespace vorblen
