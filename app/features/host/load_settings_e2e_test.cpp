// The load settings dialog on Xvfb: its six tabs at 900 wide and the strip at 600, light and dark,
// against the committed references; and end to end over the real engine that setup builds: the
// saved options reach the restarted engine's command line.

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/engine/llama_server_process.h"
#include "app/features/host/load_rows.h"
#include "app/features/host/load_settings_dialog.h"
#include "app/features/host/models_page.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/serving_controller.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "tests/support/before_application.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Puts a model in the host's list, builds the Models page in a root window and opens the load
// settings dialog by clicking the row's tune button, then either compares pictures or follows
// saved options into a running engine. LoadSettingsScreens holds the path from the model list to
// the open dialog; LoadSettingsRealEngine adds a started server whose process id and command line
// the tests read. Both work on m_page, so openDialog has to come before clickOpen and
// dialogClosed. The flag below is set during static initialisation because Qt picks its display
// when the application object is constructed.
const bool kLoadDialogOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Widgets released with deleteLater survive a plain processEvents, so their deletions are sent by
// hand between two passes; the second pass handles the layout and paint events that the deletions
// cause.
void settleScreen() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

class LoadSettingsScreens : public test::HostScreensTest {
protected:
    // Writes the list to disk before host() is called, so the host finds the models in place. Each
    // path is replaced by a four-byte file in the harness directory, closed at the end of its loop
    // round.
    void seedModels(std::vector<LocalModel> models) {
        for (LocalModel& model : models) {
            model.path = harness.dir.filePath(model.id + QStringLiteral(".gguf"));
            QFile file(model.path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("GGUF");
        }
        HostStore store(harness.dir.path(), harness.cipher);
        runTask(store.saveModels(std::move(models)));
        host();
    }
    // Builds a new root and a new Models page on each call, so no tab or edit carries over from
    // the dialog before. The layout has no margins, which lets the page fill the picture.
    LoadSettingsDialog* openDialog(const QString& id, QSize size, Brightness brightness) {
        m_page = root(size, brightness);
        auto* layout = new QVBoxLayout(m_page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new ModelsPage(*harness.scope, m_page));
        m_page->move(0, 0);
        m_page->show();
        // Parks the pointer outside the window, whose largest size here is 1100 by 800, so that no
        // hover colour gets into the pictures.
        QCursor::setPos(1990, 1390);
        settleScreen();
        return clickOpen(id);
    }
    // Needs m_page from openDialog and returns null when the model has no tune button. It uses
    // EXPECT because ASSERT cannot return from a function with a result, so callers must check the
    // pointer themselves.
    LoadSettingsDialog* clickOpen(const QString& id) {
        auto* button = m_page->findChild<QToolButton*>(QStringLiteral("load-settings-") + id);
        EXPECT_NE(button, nullptr);
        if (!button) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        LoadSettingsDialog* dialog = nullptr;
        EXPECT_TRUE(test::spinUntil([&] {
            dialog = m_page->findChild<LoadSettingsDialog*>();
            return dialog && dialog->isVisible();
        }));
        settleScreen();
        return dialog;
    }
    // Counts a dialog as closed when it is gone or merely hidden. Settling inside the condition
    // lets the pending deletion happen while it waits.
    bool dialogClosed(std::chrono::milliseconds limit = 5s) {
        return test::spinUntil(
            [&] {
                settleScreen();
                auto* dialog = m_page->findChild<LoadSettingsDialog*>();
                return !dialog || !dialog->isVisible();
            },
            limit);
    }

    // The root that openDialog built last; clickOpen, dialogClosed and tuneIconStrong search below
    // it.
    QWidget* m_page = nullptr;
};

// The reference pictures depend on these fixed values, so a change here changes them too. The
// expert counts bring in the mixture-of-experts rows, and the extra arguments mix an option that
// is passed on with --port, which the dialog refuses, so the note has something to list.
LocalModel screenModel() {
    LocalModel model;
    model.id = QStringLiteral("qwen3-30b");
    model.name = QStringLiteral("Qwen3-30B-A3B-Instruct-2507-Q4_K_M");
    model.architecture = QStringLiteral("qwen3moe");
    model.size = 18'556'682'240LL;
    ModelMeta meta;
    meta.blocks = 48;
    meta.ctx = 262144;
    meta.experts = 128;
    meta.expertsUsed = 8;
    meta.sizeLabel = QStringLiteral("30B-A3B");
    model.meta = meta;
    model.load.contextSize = 32768;
    model.load.kvCacheType = KvCacheType::Q8_0;
    model.load.temperature = 0.7;
    model.load.extraArgs = QStringLiteral("--no-context-shift --port 9000");
    return model;
}

TEST(LoadSettingsOnXvfb, RunsOnItsOwnServer) {
    ASSERT_TRUE(kLoadDialogOnXvfb);
}

// Opens a fresh dialog for each picture and names it after the tab and the tone; the narrow
// window's picture in dark, for example, is load-strip-dark.
TEST_F(LoadSettingsScreens, EachTabAndTheStrip) {
    LocalModel other;
    other.id = QStringLiteral("draft");
    other.name = QStringLiteral("Qwen3-0.6B-Q8_0");
    seedModels({screenModel(), other});
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString tone = brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        for (LoadTab tab : kLoadTabs) {
            const QString name = QStringLiteral("load-") + loadTabName(tab) + tone;
            SCOPED_TRACE(name.toStdString());
            LoadSettingsDialog* dialog = openDialog(QStringLiteral("qwen3-30b"), {900, 760}, brightness);
            ASSERT_NE(dialog, nullptr);
            // Asserted before the comparison, so that a wrong layout fails here and not as a
            // puzzling picture difference.
            ASSERT_TRUE(dialog->verticalTabs());
            dialog->selectTab(tab);
            settleScreen();
            test::expectLooksLike(m_page, name);
        }
        const QString name = QStringLiteral("load-strip") + tone;
        SCOPED_TRACE(name.toStdString());
        LoadSettingsDialog* dialog = openDialog(QStringLiteral("qwen3-30b"), {600, 720}, brightness);
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->verticalTabs());
        dialog->selectTab(LoadTab::performance);
        settleScreen();
        test::expectLooksLike(m_page, name);
    }
}

TEST_F(LoadSettingsScreens, KeyedControlsAreNamed) {
    seedModels({screenModel()});
    LoadSettingsDialog* dialog = openDialog(QStringLiteral("qwen3-30b"), {900, 760}, Brightness::light);
    ASSERT_NE(dialog, nullptr);
    // The tab list and the pane are two columns, which the reading-order check cannot take
    // together: each on its own.
    test::expectAccessible(dialog->findChild<QWidget*>(QStringLiteral("load-header")));
    test::expectAccessible(dialog->findChild<QWidget*>(QStringLiteral("load-tab-list")));
    // The pane is asked for after each switch, so the check runs over the widget that belongs to
    // the tab now selected.
    for (LoadTab tab : kLoadTabs) {
        dialog->selectTab(tab);
        settleScreen();
        test::expectAccessible(dialog->content()->widget());
    }
}

// The real engine the host serves, with its process in reach for its command line.
class LoadSettingsRealEngine : public LoadSettingsScreens {
protected:
    // Call it before serveTiny, whose host() call must meet the overridden providers: one gives
    // the engine's path, the other the process object this fixture holds.
    void useRealEngine(const test::RealEngine& engine) {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(engineExecutableProvider,
                                std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
        // The type is spelled out because the provider deals in the OwnedModelServer interface,
        // while the fixture keeps the concrete type for processIdForTesting.
        scope.overrideWithValue<OwnedModelServer>(ownedModelServerProvider, server);
    }
    // Stops the engine while the harness and the server member still exist, since base classes and
    // members are destroyed after this body. m_host is null when a test ended before serveTiny.
    ~LoadSettingsRealEngine() override {
        if (m_host) runTask(m_host->stopServing(), 60s);
    }
    // Imports, selects and starts the engine's own model, in that order, and returns its id, or an
    // empty string when the import gave another result. A failed start is not reported here, so
    // the tests check the status themselves.
    QString serveTiny(const test::RealEngine& engine) {
        m_host = &host();
        const ImportResult result = runTask(m_host->importModel(QString::fromStdString(engine.model)));
        const auto* imported = std::get_if<Imported>(&result);
        if (!imported) return {};
        const QString id = imported->model.id;
        runTask(m_host->selectModel(id));
        runTask(m_host->startServing(), 120s);
        return id;
    }
    // Splitting at the NUL bytes keeps an argument with spaces in one piece. It reads the process
    // running at the time of the call, so ask again after a restart.
    QList<QByteArray> commandLine() { return test::commandLineOf(server->processIdForTesting()).split('\0'); }
    // Saves and waits for the engine to run again on a new process.
    bool saveAndReload(LoadSettingsDialog* dialog) {
        // The old process id is read before the click because the status is still running until
        // the restart begins. Waiting for the status alone could end at once on the old engine;
        // the changed id shows that the new one answers.
        const qint64 before = server->processIdForTesting();
        auto* save = dialog->findChild<QPushButton*>(QStringLiteral("load-save"));
        EXPECT_EQ(save->text(), QStringLiteral("Save and reload"));
        QTest::mouseClick(save, Qt::LeftButton);
        return test::spinUntil(
            [&] {
                settleScreen();
                return m_host->state().status == EngineStatus::running && server->processIdForTesting() != before;
            },
            120s);
    }
    // Whether the model row's tune icon is drawn in the strong colour.
    bool tuneIconStrong(const QString& id) {
        // Renders the icon at the button's pixel ratio and looks for one pixel of the theme's
        // primary colour. rgb() ignores transparency, so the alpha limit separately leaves out
        // faint edge pixels. A missing button also gives false.
        auto* button = m_page->findChild<QToolButton*>(QStringLiteral("load-settings-") + id);
        if (!button) return false;
        const QColor strong = appThemeOf(button).scheme.primary;
        const QImage image = button->icon().pixmap(QSize(20, 20), button->devicePixelRatioF()).toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > 200 && pixel.rgb() == strong.rgb()) return true;
            }
        }
        return false;
    }

    // Shared with the provider, so the host drives the same process object that the tests inspect.
    std::shared_ptr<LlamaServerProcess> server = std::make_shared<LlamaServerProcess>();
    // Set by serveTiny and not owned; the destructor takes null to mean that there is nothing to
    // stop.
    HostController* m_host = nullptr;
};

TEST_F(LoadSettingsRealEngine, SavedContextReachesTheRestartedEngineAndResetDropsIt) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    useRealEngine(engine);
    const QString id = serveTiny(engine);
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(m_host->state().status, EngineStatus::running);
    m_page = nullptr;
    LoadSettingsDialog* dialog = openDialog(id, {1100, 800}, Brightness::light);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(tuneIconStrong(id));

    // The engine lists no device: the row offers automatic and the processor only.
    auto* device = dialog->findChild<OptionRow*>(QStringLiteral("load-device"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->currentLabel(), QStringLiteral("Auto"));

    auto* ctx = dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"));
    // The imported model has no stored context size, so the field is empty and the digits can be
    // typed without clearing it.
    ctx->field()->setFocus();
    QTest::keyClicks(ctx->field(), QStringLiteral("4096"));
    settleScreen();
    ASSERT_TRUE(saveAndReload(dialog));
    ASSERT_TRUE(dialogClosed());
    const QList<QByteArray> argv = commandLine();
    // The value is the argument after -c. value() gives an empty array past the end, so a missing
    // value fails the comparison instead of reading out of range.
    const qsizetype at = argv.indexOf("-c");
    ASSERT_GE(at, 0);
    EXPECT_EQ(argv.value(at + 1), QByteArray("4096"));
    settleScreen();
    EXPECT_TRUE(tuneIconStrong(id));

    // Reset, then save: no "load" entry is left for the model.
    dialog = clickOpen(id);
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-reset")), Qt::LeftButton);
    settleScreen();
    ASSERT_TRUE(saveAndReload(dialog));
    ASSERT_TRUE(dialogClosed());
    // A separate store reads the file itself, which shows what was written and not what the host
    // holds in memory.
    HostStore store(harness.dir.path(), harness.cipher);
    const std::vector<LocalModel> models = runTask(store.loadModels());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_FALSE(models.front().toJson().contains("load"));
    settleScreen();
    EXPECT_FALSE(tuneIconStrong(id));

    // Edits then "Cancel": nothing stored, the engine left alone.
    const qint64 serving = server->processIdForTesting();
    dialog = clickOpen(id);
    ASSERT_NE(dialog, nullptr);
    // Looked up again because the earlier row belonged to a dialog that has since closed.
    ctx = dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"));
    ctx->field()->setFocus();
    QTest::keyClicks(ctx->field(), QStringLiteral("8192"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-cancel")), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed());
    EXPECT_TRUE(runTask(store.loadModels()).front().load.isDefault());
    EXPECT_EQ(server->processIdForTesting(), serving);
}

TEST_F(LoadSettingsRealEngine, RefusedExtraArgumentsStayOutOfTheEngineAndAStaleDeviceTurnsBack) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    useRealEngine(engine);
    const QString id = serveTiny(engine);
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(m_host->state().status, EngineStatus::running);
    // A device stored for a GPU this engine does not list.
    LoadOptions load;
    load.device = QStringLiteral("Vulkan0");
    // Goes through the controller and not the dialog, so the dialog opens with the device already
    // stored.
    runTask(m_host->updateLoadOptions(id, load));
    m_page = nullptr;
    LoadSettingsDialog* dialog = openDialog(id, {1100, 800}, Brightness::light);
    ASSERT_NE(dialog, nullptr);
    // The stored device stays in the options until the dialog has learned which devices the engine
    // lists, hence the wait.
    ASSERT_TRUE(test::spinUntil([&] { return !dialog->options().device.has_value(); }, 60s));
    settleScreen();
    EXPECT_FALSE(dialog->tabMarked(LoadTab::general));

    dialog->selectTab(LoadTab::advanced);
    settleScreen();
    auto* extra = dialog->findChild<TextBlockRow*>(QStringLiteral("load-extra-args"));
    ASSERT_NE(extra, nullptr);
    // One option to pass on and one to refuse. The refused option has to take its value with it,
    // so "other" must be missing from the command line as well.
    const QString text = QStringLiteral("--no-context-shift --alias other");
    extra->field()->setFocus();
    QTest::keyClicks(extra->field(), text);
    settleScreen();
    EXPECT_TRUE(extra->noteLabel()->isVisible());
    EXPECT_TRUE(extra->noteLabel()->text().endsWith(QStringLiteral(": --alias")));
    ASSERT_TRUE(saveAndReload(dialog));
    ASSERT_TRUE(dialogClosed());
    const QList<QByteArray> argv = commandLine();
    EXPECT_TRUE(argv.contains("--no-context-shift"));
    EXPECT_FALSE(argv.contains("other"));
    // The host sets an alias of its own, so both spellings are counted together: a total of 2
    // would mean that the typed one came through.
    EXPECT_EQ(argv.count("--alias") + argv.count("-a"), 1) << "only the host's own alias";
    HostStore store(harness.dir.path(), harness.cipher);
    const LoadOptions stored = runTask(store.loadModels()).front().load;
    // The refused option is filtered on the way to the command line and not from the stored text,
    // which stays as typed.
    EXPECT_EQ(stored.extraArgs, text);
    EXPECT_FALSE(stored.device.has_value());
}

TEST_F(LoadSettingsRealEngine, AFailedRestartKeepsTheOptionsAndTheDialogOverTheBanner) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    useRealEngine(engine);
    const QString id = serveTiny(engine);
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(m_host->state().status, EngineStatus::running);
    m_page = nullptr;
    LoadSettingsDialog* dialog = openDialog(id, {1100, 800}, Brightness::light);
    ASSERT_NE(dialog, nullptr);
    dialog->selectTab(LoadTab::advanced);
    settleScreen();
    auto* extra = dialog->findChild<TextBlockRow*>(QStringLiteral("load-extra-args"));
    ASSERT_NE(extra, nullptr);
    // An option the engine does not know stops it at start.
    const QString text = QStringLiteral("--no-such-option-at-all");
    extra->field()->setFocus();
    QTest::keyClicks(extra->field(), text);
    settleScreen();
    // settleScreen carries out pending deletions, so a plain pointer could dangle if the dialog
    // closed; this one turns null instead.
    QPointer<LoadSettingsDialog> guard(dialog);
    // Clicks directly because saveAndReload waits for a running engine, which this option
    // prevents.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-save")), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil(
        [&] {
            settleScreen();
            return m_host->state().error.has_value() && m_host->state().status == EngineStatus::stopped;
        },
        120s));
    settleScreen();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->isVisible());
    HostStore store(harness.dir.path(), harness.cipher);
    // The options are stored although the start failed, so the user's text is still there to
    // correct.
    EXPECT_EQ(runTask(store.loadModels()).front().load.extraArgs, text);
    EXPECT_EQ(m_host->state().error, HostError::startFailed);
    auto banners = m_page->findChildren<StatusBanner*>();
    EXPECT_FALSE(banners.isEmpty());
}

}  // namespace
}  // namespace vorblen
