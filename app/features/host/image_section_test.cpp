// The image section and the image setup dialog offscreen over the real host controller and image
// controller, with the fake image server (the real one cannot run here) and the npm `openai`
// client generating through the local API; what they store is read back from the host's files.

#include "app/features/host/image_section.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/host/host_widgets.h"
#include "app/features/host/image_setup_dialog.h"
#include "app/features/host/load_rows.h"
#include "app/features/host/models_page.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"
#include "tests/support/async_process.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/host_screens.h"
#include "tests/support/http_peer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::runTask;

// Drives the Models page's image section and its setup dialog by clicking widgets found by object
// name, then checks the controllers' state and the stored models. Small made-up model files stand
// in for real ones, and file pickers take their answers from a queue that a test fills before it
// clicks. A click returns once the pending events are handled, but the flows it starts may still
// be waiting, so tests spin until the expected state or text appears. The second fixture adds
// opening, typing into and closing the dialog.
const QString kImageApiKey = QStringLiteral("vb-image-section-test-key");
// Typed qint64 to match QFile::resize. A file of exactly this size is listed as "1 MB".
constexpr qint64 kMiB = 1'048'576;

// Expected texts come from the same catalogue as the widgets' texts, so rewording an entry does
// not break a test.
const AppLocalizations& en() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// Three steps in this order: the first pass runs queued redraws, which may schedule old widgets
// for deletion, the second carries those deletions out, and the third handles what they posted.
// Without the middle step a lookup by name could still find a replaced widget.
void settleImageSection() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

class ImageSectionTest : public test::HostScreensTest {
protected:
    // The key is set before a test can call host(). The API client in the generation test sends
    // the same one.
    ImageSectionTest() { useLocalApi(kImageApiKey); }

    // Builds the page on first use and then returns the same one. A test may therefore import
    // models or set an engine first and have the page open on that state. The parent widget owns
    // the page.
    ModelsPage* page() {
        if (!m_page) {
            host();
            QWidget* parent = root({1100, 1400});
            auto* layout = new QVBoxLayout(parent);
            m_page = new ModelsPage(*harness.scope, parent);
            layout->addWidget(m_page);
            parent->show();
            settleImageSection();
        }
        return m_page;
    }
    // Searches from the window and not from the page, so dialogs and other children of the window
    // are found too. The result is null before page() has run or when no such widget exists. A
    // redraw can replace widgets, so look a part up again after a change instead of keeping its
    // pointer.
    template <typename T>
    T* part(const QString& key) {
        settleImageSection();
        return m_page ? m_page->window()->findChild<T*>(key) : nullptr;
    }
    // A mouse click on a disabled button does nothing, so that case is reported here and not as a
    // later timeout. The assertions leave this helper alone: the calling test goes on after a
    // failure.
    void click(const QString& key) {
        auto* button = part<QAbstractButton>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settleImageSection();
    }
    // An absent label gives an empty string, so a polling condition can call this in the middle of
    // a redraw without a null check.
    QString detail() {
        auto* label = part<QLabel>(QStringLiteral("image-service-detail"));
        return label ? label->text() : QString();
    }
    QString title() {
        auto* label = part<QLabel>(QStringLiteral("image-service-title"));
        return label ? label->text() : QString();
    }
    ImageController& images() { return harness.scope->read(imageControllerProvider); }

    // Image model files as the importer checks them: a GGUF that declares its architecture and a
    // safetensors file whose tensors say SD3, each 1 MiB.
    QString gguf(const QString& name, const char* architecture) {
        // The architecture also prefixes the block count key, as in "sdxl.block_count".
        const QString path = harness.dir.filePath(name);
        test::GgufWriter()
            .text("general.architecture", architecture)
            .u32(std::string(architecture) + ".block_count", 2)
            .tensor("token_embd.weight")
            .writeTo(path.toStdString());
        // Resizing after the writer has finished extends the file to 1 MiB and leaves the header
        // at its start intact.
        QFile(path).resize(kMiB);
        return path;
    }
    QString safetensors(const QString& name) {
        // A safetensors file starts with its header length as eight little-endian bytes. The JSON
        // here is exactly 20 characters long, so changing the tensor name means changing the 20 as
        // well.
        QByteArray bytes = QByteArray::fromStdString(test::leU64(20) + R"({"joint_blocks.q":0})");
        bytes.resize(kMiB, '\0');
        return write(name, bytes);
    }
    // The file is closed when the local QFile goes out of scope, so the content is written out
    // before a caller uses the path.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = harness.dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Ignores the import's own answer and looks for the file name in the list instead, so a
    // refused file gives no value. Names must differ within a test, because the first match is
    // returned.
    std::optional<LocalModel> imported(const QString& path) {
        runTask(host().importImageModel(path));
        for (const LocalModel& model : host().state().models) {
            if (QFileInfo(model.path).fileName() == QFileInfo(path).fileName()) return model;
        }
        return std::nullopt;
    }
    // A fresh controller's reading of models.json.
    std::optional<LocalModel> stored(const QString& id) {
        // Uses the harness's folder and cipher but a new store, so the answer depends on what was
        // written and not on what the controller holds in memory.
        const std::vector<LocalModel> models = runTask(HostStore(harness.dir.path(), harness.cipher).loadModels());
        for (const LocalModel& model : models) {
            if (model.id == id) return model;
        }
        return std::nullopt;
    }

    ModelsPage* m_page = nullptr;
};

TEST(ImageSectionTexts, ComponentLabelsAndTheEngineName) {
    EXPECT_EQ(componentLabel(en(), ImageComponent::vae), QStringLiteral("VAE"));
    EXPECT_EQ(componentLabel(en(), ImageComponent::clipG), QStringLiteral("CLIP-G"));
    EXPECT_EQ(componentLabel(en(), ImageComponent::llm), en().componentLlm());
    struct Case {
        const char* path;
        bool engine;
    };
    // The last part of the path has to be the whole program name. "SD-Server" passes because case
    // is ignored, "sd-server (1)" and "sd-server.sh" fail on what follows the name, and a folder
    // called sd-server does not help the llama-server inside it.
    for (const Case& c :
         {Case{"/opt/sd/sd-server", true}, Case{"/opt/sd/SD-Server", true}, Case{"/opt/sd/sd-server (1)", false},
          Case{"/opt/sd/sd-server.sh", false}, Case{"/opt/sd-server/llama-server", false}}) {
        EXPECT_EQ(isImageEngineFile(QString::fromLatin1(c.path)), c.engine) << c.path;
    }
}

// Follows one session from an empty page to a stopped service. Each stage relies on the one
// before: the engine, then a model, then the running service, then the local API in front of it.
TEST_F(ImageSectionTest, ChoosesTheEngineStartsGeneratesThroughTheApiAndStops) {
    page();
    ASSERT_NE(part<ImageSection>(QStringLiteral("image-section")), nullptr);
    EXPECT_EQ(detail(), en().imageEngineMissingP());
    EXPECT_TRUE(detail().contains(QStringLiteral("sd-server")));
    // Without an engine the card has a button to choose one, not to change it, and the empty model
    // list shows its steps instead of rows.
    EXPECT_EQ(part<QPushButton>(QStringLiteral("change-image-engine")), nullptr);
    EXPECT_NE(part<QLabel>(QStringLiteral("image-models-steps")), nullptr);

    // A file of another name is refused and nothing is stored.
    const QString other = write(QStringLiteral("sd-server-old"), "#!/bin/sh\n");
    // The outer list holds one answer per picker opening and the inner list the files chosen in
    // it. This one must be filled before the click that opens the picker.
    pickedFiles = {{other}};
    click(QStringLiteral("choose-image-engine"));
    ASSERT_TRUE(test::spinUntil([&] { return test::shownToastText(m_page) == en().imageEngineWrongFileP(); }));
    EXPECT_FALSE(host().state().settings->imageEnginePath.has_value());
    EXPECT_EQ(pickerTitles.back(), en().chooseImageEngine());

    pickedFiles = {{sd.executable()}};
    click(QStringLiteral("choose-image-engine"));
    // The detail line changes after the path is stored, so waiting for it makes the settings check
    // below reliable.
    ASSERT_TRUE(test::spinUntil([&] { return detail() == en().imageEngineAt(sd.folder()); }));
    EXPECT_EQ(host().state().settings->imageEnginePath, sd.executable());
    // No image model yet: nothing to start.
    EXPECT_FALSE(part<QPushButton>(QStringLiteral("start-image"))->isEnabled());

    // The model is named after the file without its extension, so the toast and the service title
    // say "dreamshaper-xl".
    const QString file = gguf(QStringLiteral("dreamshaper-xl.gguf"), "sdxl");
    pickedFiles = {{file}};
    click(QStringLiteral("import-image-model"));
    ASSERT_TRUE(test::spinUntil(
        [&] { return test::shownToastText(m_page) == en().importOk(QStringLiteral("dreamshaper-xl")); }));
    ASSERT_EQ(host().state().models.size(), 1u);
    const LocalModel model = host().state().models.front();
    EXPECT_EQ(host().state().settings->selectedImageModelId, model.id) << "the first import is selected";
    EXPECT_EQ(m_page->row(model.id), nullptr) << "not in the text list";
    auto* radio = part<QRadioButton>(QStringLiteral("image-radio-") + model.id);
    ASSERT_NE(radio, nullptr);
    EXPECT_TRUE(radio->isChecked());
    // The hint joins size, architecture, default picture size and steps. The steps are read from
    // the model, while the other parts are fixed by the 1 MiB sdxl file.
    EXPECT_EQ(part<QLabel>(QStringLiteral("image-model-hint-") + model.id)->text(),
              QStringLiteral("1 MB · sdxl · 1024×1024 · ") + en().imageStepsShort(model.imageOrDefault().steps));

    click(QStringLiteral("start-image"));
    // The longer limit leaves time for a process to start. The controller's state changes before
    // the card is redrawn, so the title gets a wait of its own.
    ASSERT_TRUE(test::spinUntil([&] { return images().state().status == ImageServiceStatus::running; }, 60s));
    ASSERT_TRUE(test::spinUntil([&] { return title() == en().serviceRunning(model.name); }));
    // While the service runs, neither the engine nor the model can be changed, so the card cannot
    // name something other than what is running.
    EXPECT_FALSE(part<QPushButton>(QStringLiteral("change-image-engine"))->isEnabled());
    EXPECT_FALSE(part<QRadioButton>(QStringLiteral("image-radio-") + model.id)->isEnabled());
    // Takes the first two words of the timing text, so the check holds whatever numbers would
    // follow them: no picture has been made yet.
    EXPECT_FALSE(detail().contains(en().imageLast(256, 256, QStringLiteral("0.0")).section(' ', 0, 1)));

    // The API has to be listening before the client process starts, because its base URL uses the
    // harness's port.
    runTask(host().setLocalApiEnabled(true));
    ASSERT_TRUE(host().state().localApiRunning);
    // json::array is spelled out so that the list with its single operation stays an array. The
    // size 256x256 differs from the model's default of 1024×1024, so the timing line later shows
    // that the requested size was the one used.
    const json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(harness.apiPort) + "/v1"},
                     {"apiKey", kImageApiKey.toStdString()},
                     {"ops", json::array({json{{"op", "images"},
                                               {"body",
                                                {{"model", model.name.toStdString()},
                                                 {"prompt", "a lighthouse at dusk"},
                                                 {"size", "256x256"},
                                                 {"response_format", "b64_json"}}}}})}};
    // The client is a separate process whose requests are answered by this one, so the wait for it
    // must not block the serving side.
    const auto result = test::runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                                  QByteArray::fromStdString(input.dump()), 300s);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    // With exceptions off, output that is not JSON gives a discarded value, which then fails the
    // array check with the raw text as its message.
    const json answers = json::parse(result.out.toStdString(), nullptr, false);
    ASSERT_TRUE(answers.is_array()) << result.out.toStdString();
    EXPECT_EQ(answers[0].value("count", 0), 1) << answers.dump();
    const std::optional<ImageTiming> last = harness.scope->read(perfMonitorProvider).state().lastImage;
    ASSERT_TRUE(last.has_value());
    // Repeats the section's format so that the texts can be compared whole: 1234 ms becomes "1.2".
    const QString seconds = QString::number(static_cast<double>(last->duration.count()) / 1000.0, 'f', 1);
    ASSERT_TRUE(test::spinUntil([&] { return detail().contains(en().imageLast(256, 256, seconds)); }))
        << detail().toStdString();

    click(QStringLiteral("stop-image"));
    // Stopping takes time. The redrawn title shows that it is over, and the choices locked during
    // the run are then open again.
    ASSERT_TRUE(test::spinUntil([&] { return title() == en().imageServiceStopped(); }));
    EXPECT_EQ(images().state().status, ImageServiceStatus::stopped);
    EXPECT_FALSE(detail().contains(QStringLiteral("256×256"))) << "the timing shows only while running";
    EXPECT_TRUE(part<QPushButton>(QStringLiteral("change-image-engine"))->isEnabled());
    EXPECT_TRUE(part<QRadioButton>(QStringLiteral("image-radio-") + model.id)->isEnabled());
}

// The model and the engine are set before the page is built, so the start button is enabled from
// the first drawing.
TEST_F(ImageSectionTest, AFailedStartShowsItsBannerUntilDismissed) {
    const std::optional<LocalModel> model = imported(gguf(QStringLiteral("base.gguf"), "sdxl"));
    ASSERT_TRUE(model);
    runTask(host().setImageEngine(sd.executable()));
    // The fake server exits with this code instead of staying up, so the start ends in an error.
    sd.setConfig({{"exitCode", 3}});
    page();
    click(QStringLiteral("start-image"));
    ASSERT_TRUE(test::spinUntil([&] { return images().state().error.has_value(); }, 60s));
    auto* banner = part<QWidget>(QStringLiteral("image-error"));
    ASSERT_NE(banner, nullptr);
    // The message is looked for among all labels in the banner, so its place in the layout does
    // not matter.
    bool shown = false;
    for (QLabel* label : banner->findChildren<QLabel*>()) shown = shown || label->text() == en().imageErrorStart();
    EXPECT_TRUE(shown);
    EXPECT_EQ(title(), en().imageServiceStopped());
    EXPECT_TRUE(part<QPushButton>(QStringLiteral("start-image"))->isEnabled());
    // Dismissing clears the error in the controller as well as the banner. Were it kept there, the
    // next redraw would show it again.
    click(QStringLiteral("image-dismiss-error"));
    EXPECT_EQ(part<QWidget>(QStringLiteral("image-error")), nullptr);
    EXPECT_FALSE(images().state().error.has_value());
}

// The text service runs through the whole test, so that importing, selecting and removing image
// models can be shown to leave its state and selection alone.
TEST_F(ImageSectionTest, ImportsImageFilesRefusesOthersAndRemovesWithoutTouchingTheTextService) {
    // A text model served by an OpenAI-compatible peer, running.
    test::HttpPeer peer;
    // The peer lists the very model that is added next, which lets the external service reach its
    // running state without a local engine.
    peer.route({{"path", "/v1/models"}, {"body", R"({"object":"list","data":[{"id":"chat-model"}]})"}});
    const LocalModel text = runTask(host().addExternalModel(QString::fromStdString(peer.url("/v1", "127.0.0.1")),
                                                            QString(), QStringLiteral("chat-model"), false));
    runTask(host().selectModel(text.id));
    runTask(host().startServing());
    ASSERT_EQ(host().state().status, EngineStatus::running);
    page();

    test::GgufWriter projector;
    // The file name says sdxl but the metadata declares a projector, so the refusal has to come
    // from the content. The file is padded to 1 MiB like the accepted ones, which rules out its
    // size as the reason.
    projector.text("general.architecture", "clip").text("general.type", "mmproj").tensor("v.patch_embd.weight");
    const QString projectorPath = harness.dir.filePath(QStringLiteral("mmproj-sdxl.gguf"));
    projector.writeTo(projectorPath.toStdString());
    QFile(projectorPath).resize(kMiB);
    // The same bytes under a .ckpt name are accepted in the last test of the file, so it is the
    // .bin ending that is refused here.
    const QString otherFormat = write(QStringLiteral("weights.bin"), QByteArray(kMiB, 'x'));
    pickedFiles = {{projectorPath}};
    click(QStringLiteral("import-image-model"));
    ASSERT_TRUE(test::spinUntil([&] { return test::shownToastText(m_page) == en().rejectImageModel(); }));
    EXPECT_EQ(host().state().models.size(), 1u);
    // Calls the controller without the picker, so the refusal is seen in the returned value and in
    // the unchanged list.
    EXPECT_FALSE(runTask(host().importImageModel(otherFormat)));
    EXPECT_EQ(host().state().models.size(), 1u);

    const QString first = gguf(QStringLiteral("juggernaut.gguf"), "sdxl");
    const QString second = safetensors(QStringLiteral("sd3-medium.safetensors"));
    // Two answers for two openings. The first import is waited for before the second click, which
    // fixes the order in which the models join the list.
    pickedFiles = {{first}, {second}};
    click(QStringLiteral("import-image-model"));
    ASSERT_TRUE(test::spinUntil([&] { return host().state().models.size() == 2; }));
    click(QStringLiteral("import-image-model"));
    ASSERT_TRUE(test::spinUntil([&] { return host().state().models.size() == 3; }));
    // Index 0 is the text model, and imports follow in the order they were made. These are copies,
    // since removing a model later changes the vector.
    const LocalModel sdxl = host().state().models[1];
    const LocalModel sd3 = host().state().models[2];
    // Nothing but the tensor name "joint_blocks.q" in the file's header points to this
    // architecture.
    EXPECT_EQ(sd3.architecture, QStringLiteral("sd3"));
    EXPECT_EQ(host().state().settings->selectedImageModelId, sdxl.id) << "the first import stays selected";
    EXPECT_EQ(host().state().settings->selectedModelId, text.id);
    // The two lists do not overlap: image models have no row in the text list, and the text model
    // has no radio button in the image group.
    EXPECT_EQ(m_page->row(sdxl.id), nullptr);
    EXPECT_EQ(m_page->row(sd3.id), nullptr);
    ASSERT_NE(m_page->row(text.id), nullptr);
    EXPECT_EQ(part<QRadioButton>(QStringLiteral("image-radio-") + text.id), nullptr);

    // Choosing another image model while stopped selects it.
    click(QStringLiteral("image-radio-") + sd3.id);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->selectedImageModelId == sd3.id; }));

    // Removing asks nothing, keeps the file and leaves the text service as it was.
    auto* menuButton = part<QToolButton>(QStringLiteral("image-model-menu-") + sd3.id);
    ASSERT_NE(menuButton, nullptr);
    // The menu is a child of its button, so this search cannot find another row's menu.
    auto* menu = menuButton->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    QAction* remove = menu->findChild<QAction*>(QStringLiteral("remove"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->text(), en().removeModel());
    // Triggered directly, without opening the popup, so no menu is left holding the mouse and
    // keyboard.
    remove->trigger();
    // The removed model was the selected one, so this also covers taking away the current choice.
    ASSERT_TRUE(test::spinUntil([&] { return host().state().models.size() == 2; }));
    EXPECT_EQ(part<QRadioButton>(QStringLiteral("image-radio-") + sd3.id), nullptr);
    EXPECT_TRUE(QFile::exists(second));
    EXPECT_EQ(host().state().status, EngineStatus::running);
    EXPECT_EQ(host().state().runningModelId, text.id);
    // Stops the service while the peer it talks to still exists. The peer is a local and goes at
    // the end of the test.
    runTask(host().stopServing());
}

TEST_F(ImageSectionTest, ModelSelectionWaitsForTheStoppedService) {
    // Imported first, so this model is the selected one, and it is the one the start below uses.
    const std::optional<LocalModel> a = imported(gguf(QStringLiteral("a.gguf"), "sdxl"));
    const std::optional<LocalModel> b = imported(gguf(QStringLiteral("b.gguf"), "sdxl"));
    ASSERT_TRUE(a && b);
    runTask(host().setImageEngine(sd.executable()));
    // The fake holds its start until the file goes, so the section shows "starting".
    page();
    // Must be set before the start. Without it the fake could become ready before the "starting"
    // state is looked at.
    sd.setConfig({{"neverReady", true}});
    click(QStringLiteral("start-image"));
    ASSERT_TRUE(test::spinUntil([&] { return images().state().status == ImageServiceStatus::starting; }));
    // The state is waited for first and the widget second, because the progress bar appears with
    // the redraw that follows.
    ASSERT_TRUE(test::spinUntil([&] { return part<QWidget>(QStringLiteral("image-service-progress")) != nullptr; }));
    EXPECT_EQ(title(), en().serviceStarting(a->name));
    auto* other = part<QRadioButton>(QStringLiteral("image-radio-") + b->id);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->isEnabled());
    EXPECT_FALSE(part<QPushButton>(QStringLiteral("change-image-engine"))->isEnabled());
    // While starting, the start button is gone altogether and not merely disabled.
    EXPECT_EQ(part<QPushButton>(QStringLiteral("start-image")), nullptr);
    // Stops a start that has not finished. The card must return to stopped, with the selection
    // unchanged.
    runTask(images().stop());
    ASSERT_TRUE(test::spinUntil([&] { return title() == en().imageServiceStopped(); }));
    EXPECT_EQ(host().state().settings->selectedImageModelId, a->id);
}

// The image setup dialog, opened from a model row's tune button.
class ImageSetupTest : public ImageSectionTest {
protected:
    // Opens the dialog through the row's button, as a user would. The lookup is repeated until the
    // dialog is visible and may still have given null when the wait fails, so callers assert the
    // result.
    ImageSetupDialog* open(const QString& id) {
        page();
        click(QStringLiteral("image-setup-") + id);
        ImageSetupDialog* dialog = nullptr;
        EXPECT_TRUE(test::spinUntil([&] {
            dialog = part<ImageSetupDialog>(QStringLiteral("image-setup-dialog"));
            return dialog && dialog->isVisible();
        }));
        settleImageSection();
        return dialog;
    }
    // The key names the row, and the edit field is found inside it. No Enter is pressed: the
    // dialog takes values as the text changes, so "2048" passes through 2, 20 and 204 on its way
    // and what counts is the value after the last key.
    void type(const QString& key, const QString& text) {
        auto* row = part<QWidget>(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        auto* field = row->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        field->setFocus();
        field->selectAll();
        // Typing replaces the selection; only an empty entry empties the field on its way.
        if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        settleImageSection();
    }
    // A missing button counts as disabled, so this also answers false once the dialog is gone.
    bool saveEnabled() {
        auto* save = part<QPushButton>(QStringLiteral("image-setup-save"));
        return save && save->isEnabled();
    }
    // An empty string stands both for a missing row and for a row without a description.
    QString description(const QString& rowKey) {
        auto* row = part<SettingRow>(rowKey);
        return row && row->spec().description ? *row->spec().description : QString();
    }
    // Hidden or deleted both count as closed. The lookup handles pending deletions first, so a
    // dialog about to go is not read afterwards.
    bool closed() {
        return test::spinUntil([&] {
            auto* dialog = part<ImageSetupDialog>(QStringLiteral("image-setup-dialog"));
            return !dialog || !dialog->isVisible();
        });
    }
};

TEST_F(ImageSetupTest, MissingComponentsShowUntilPickedAndSaveStoresTheSetup) {
    const std::optional<LocalModel> flux = imported(gguf(QStringLiteral("flux1-dev-Q4_0.gguf"), "flux"));
    ASSERT_TRUE(flux);
    ASSERT_EQ(flux->architecture, QStringLiteral("flux"));
    page();
    auto* missing = part<QLabel>(QStringLiteral("image-model-missing-") + flux->id);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->text(), en().imageMissingComponents(QStringLiteral("VAE、CLIP-L、T5-XXL")));
    // The error colour itself, not the pale fill of error banners.
    EXPECT_EQ(missing->palette().color(QPalette::Active, QPalette::WindowText), appThemeOf(missing).error);
    EXPECT_NE(appThemeOf(missing).error, appThemeOf(missing).colors.danger);
    // The setup button carries the same finding as a property, which has to follow the label in
    // both directions: true here and false after the save.
    EXPECT_TRUE(part<QToolButton>(QStringLiteral("image-setup-") + flux->id)->property("missing").toBool());

    ImageSetupDialog* dialog = open(flux->id);
    ASSERT_NE(dialog, nullptr);
    // Flux starts in the mode that takes its components from separate files, so the rows are there
    // without switching.
    EXPECT_EQ(dialog->setup().mode, ImageLoadMode::diffusion);
    EXPECT_EQ(description(QStringLiteral("image-component-row-vae")), en().componentRequired());
    EXPECT_EQ(part<QWidget>(QStringLiteral("image-component-row-clipG")), nullptr) << "flux uses no CLIP-G";

    // One byte is enough, since picking a component stores its path without refusing the content.
    const QString vae = write(QStringLiteral("ae.safetensors"), "v");
    const QString clip = write(QStringLiteral("clipL.safetensors"), "c");
    const QString t5 = write(QStringLiteral("t5xxl_fp16.safetensors"), "t");
    // Four openings in click order: the VAE, a cancelled CLIP-L, CLIP-L again, then T5-XXL. The
    // empty entry is the cancelled one, and leaving it out would shift the later answers by one.
    pickedFiles = {{vae}, {}, {clip}, {t5}};
    click(QStringLiteral("image-component-vae"));
    ASSERT_TRUE(test::spinUntil(
        [&] { return description(QStringLiteral("image-component-row-vae")) == QStringLiteral("ae.safetensors"); }));
    EXPECT_EQ(pickerTitles.back(), QStringLiteral("VAE"));
    // A cancelled picker changes nothing.
    click(QStringLiteral("image-component-clipL"));
    EXPECT_EQ(description(QStringLiteral("image-component-row-clipL")), en().componentRequired());
    click(QStringLiteral("image-component-clipL"));
    click(QStringLiteral("image-component-t5xxl"));
    // An empty result means that the VAE, CLIP-L and T5-XXL all have a file, so it covers both
    // picks that may still be under way.
    ASSERT_TRUE(test::spinUntil([&] { return dialog->setup().missing(flux->architecture).empty(); }));
    EXPECT_NE(part<QToolButton>(QStringLiteral("image-component-clear-vae")), nullptr);

    // Sizes round down to 64; out of range is not applied; steps 0 shows the range.
    type(QStringLiteral("image-width"), QStringLiteral("1000"));
    // 1000 / 64 is 15.6, so 15 whole steps remain and 15 × 64 = 960.
    EXPECT_EQ(dialog->setup().width, 960);
    type(QStringLiteral("image-height"), QStringLiteral("100"));
    // The entries 1, 10 and 100 are all below the range, so the earlier 1024 stays while the row
    // is marked invalid.
    EXPECT_EQ(dialog->setup().height, 1024);
    EXPECT_TRUE(part<NumberRow>(QStringLiteral("image-height"))->invalid());
    type(QStringLiteral("image-height"), QStringLiteral("2048"));
    EXPECT_EQ(dialog->setup().height, 2048);
    type(QStringLiteral("image-steps"), QStringLiteral("0"));
    ASSERT_TRUE(part<NumberRow>(QStringLiteral("image-steps"))->errorText().has_value());
    EXPECT_TRUE(part<NumberRow>(QStringLiteral("image-steps"))->errorText()->contains(QStringLiteral("150")));
    type(QStringLiteral("image-steps"), QString());
    // Emptying a field brings back the default instead of leaving an error, which also repairs the
    // steps entry that was refused just before.
    EXPECT_EQ(dialog->setup().steps, 20);
    // 31 is just above the range and 30 is its last allowed value. Saving is possible again at 30
    // because the height and steps entries were put right earlier: one invalid row would block it.
    type(QStringLiteral("image-cfg"), QStringLiteral("31"));
    EXPECT_FALSE(saveEnabled());
    type(QStringLiteral("image-cfg"), QStringLiteral("30"));
    EXPECT_TRUE(saveEnabled());
    type(QStringLiteral("image-cfg"), QString());
    EXPECT_EQ(dialog->setup().cfgScale, 7.0);

    // Copied before saving, because the dialog may be deleted once it has closed.
    const ImageSetup wanted = dialog->setup();
    click(QStringLiteral("image-setup-save"));
    ASSERT_TRUE(closed());
    const std::optional<LocalModel> back = stored(flux->id);
    ASSERT_TRUE(back && back->imageSetup);
    // Compares the whole setup, so a field lost in writing or reading shows up even when no check
    // names it.
    EXPECT_EQ(*back->imageSetup, wanted);
    EXPECT_EQ(back->imageSetup->width, 960);
    EXPECT_EQ(back->imageSetup->components.size(), 3u);
    EXPECT_EQ(part<QLabel>(QStringLiteral("image-model-missing-") + flux->id), nullptr);
    EXPECT_FALSE(part<QToolButton>(QStringLiteral("image-setup-") + flux->id)->property("missing").toBool());
}

TEST_F(ImageSetupTest, ModesRowsAndDevicesFollowTheArchitecture) {
    const std::optional<LocalModel> sdxl = imported(gguf(QStringLiteral("xl.gguf"), "sdxl"));
    ASSERT_TRUE(sdxl);
    ImageSetupDialog* dialog = open(sdxl->id);
    ASSERT_NE(dialog, nullptr);
    // An sdxl model starts as a full checkpoint, which brings its own parts, so no component rows
    // are shown.
    EXPECT_EQ(dialog->setup().mode, ImageLoadMode::full);
    EXPECT_EQ(part<QWidget>(QStringLiteral("image-component-row-vae")), nullptr);
    // set() takes a function from the current setup to the next. The test changes the mode this
    // way and then settles, so that the rows match it.
    dialog->set([](const ImageSetup& s) { return s.copyWith({.mode = ImageLoadMode::diffusion}); });
    settleImageSection();
    // In this mode sdxl needs these three. T5-XXL is not among them, so its row stays away until a
    // file is set for it.
    for (const char* name : {"vae", "clipL", "clipG"}) {
        EXPECT_EQ(description(QStringLiteral("image-component-row-") + QLatin1String(name)), en().componentRequired())
            << name;
    }
    EXPECT_EQ(part<QWidget>(QStringLiteral("image-component-row-t5xxl")), nullptr);

    // Unknown architecture: all five, each optional; a file kept from before still shows.
    dialog->set([](const ImageSetup& s) {
        // copyWith replaces the component list as a whole. The result holds a T5-XXL file that
        // sdxl does not ask for, and its row must still appear so that the file can be seen and
        // cleared.
        return s.copyWith({.components = std::vector<std::pair<ImageComponent, QString>>{
                               {ImageComponent::t5xxl, QStringLiteral("/m/t5.gguf")}}});
    });
    settleImageSection();
    EXPECT_EQ(description(QStringLiteral("image-component-row-t5xxl")), QStringLiteral("t5.gguf"));
    click(QStringLiteral("image-component-clear-t5xxl"));
    // Clearing takes the entry out instead of leaving one with an empty path.
    EXPECT_TRUE(dialog->setup().components.empty());

    // A stored device the engine no longer reports stays a choice of its own, and chosen.
    dialog->set([](const ImageSetup& s) { return s.copyWith({.device = QStringLiteral("Radeon 780M (gone)")}); });
    settleImageSection();
    auto* device = part<OptionRow>(QStringLiteral("image-device"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->currentLabel(), QStringLiteral("Radeon 780M (gone)"));

    // Reset and cancel leave the stored setup as it was.
    const ImageSetup before = *stored(sdxl->id)->imageSetup;
    click(QStringLiteral("image-setup-reset"));
    // Resetting drops the mode and device set above along with everything else, but it changes
    // just the dialog's working copy.
    EXPECT_EQ(dialog->setup(), ImageSetup::defaultsFor(sdxl->architecture, sdxl->name));
    click(QStringLiteral("image-setup-cancel"));
    ASSERT_TRUE(closed());
    // Checked on disk and then in the controller, since a change could leak into one without the
    // other.
    EXPECT_EQ(*stored(sdxl->id)->imageSetup, before);
    EXPECT_EQ(*host().state().model(sdxl->id)->imageSetup, before);
}

TEST_F(ImageSetupTest, AFailedWriteKeepsTheDialogOpenAndTheOldFileWhole) {
    const std::optional<LocalModel> sdxl = imported(gguf(QStringLiteral("kept.gguf"), "sdxl"));
    ASSERT_TRUE(sdxl);
    const ImageSetup before = *stored(sdxl->id)->imageSetup;
    ImageSetupDialog* dialog = open(sdxl->id);
    ASSERT_NE(dialog, nullptr);
    // The edit is made while writing still works. The failure begins just before the save.
    type(QStringLiteral("image-steps"), QStringLiteral("42"));
    ASSERT_EQ(dialog->setup().steps, 42);
    // Sealing models.json fails: nothing reaches the disk.
    harness.cipher->setKeyFailing(true);
    click(QStringLiteral("image-setup-save"));
    ASSERT_TRUE(test::spinUntil([&] { return saveEnabled(); })) << "the save ended and may be tried again";
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->setup().steps, 42) << "the working copy stays";
    // The key must work again before the next line, because reading the models back uses the same
    // cipher.
    harness.cipher->setKeyFailing(false);
    EXPECT_EQ(*stored(sdxl->id)->imageSetup, before);
    // Nothing is typed again, so the 42 that reaches the disk comes from the working copy that
    // outlived the failed save.
    click(QStringLiteral("image-setup-save"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(sdxl->id)->imageSetup->steps, 42);
}

TEST_F(ImageSetupTest, AnUnknownArchitectureOffersEveryComponentAsOptional) {
    // The content is plain filler with no header to read, so the file is accepted by its .ckpt
    // ending and no architecture is known.
    const std::optional<LocalModel> plain = imported(write(QStringLiteral("anything.ckpt"), QByteArray(kMiB, 'x')));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->architecture.has_value());
    ImageSetupDialog* dialog = open(plain->id);
    ASSERT_NE(dialog, nullptr);
    // The component rows belong to this mode, so it has to be set before looking for them.
    dialog->set([](const ImageSetup& s) { return s.copyWith({.mode = ImageLoadMode::diffusion}); });
    settleImageSection();
    // With no architecture to say which parts are needed, none can be called required, and all
    // five are offered.
    for (const char* name : {"vae", "clipL", "clipG", "t5xxl", "llm"}) {
        EXPECT_EQ(description(QStringLiteral("image-component-row-") + QLatin1String(name)), en().componentOptional())
            << name;
    }
    // Fields are named by their labels for assistive technology.
    EXPECT_EQ(part<QWidget>(QStringLiteral("image-width"))->accessibleName(), en().imageWidth());
    EXPECT_EQ(part<QWidget>(QStringLiteral("image-cfg"))->accessibleName(), en().imageCfg());
    // The close button is a second way out beside cancel and has to end the dialog too.
    click(QStringLiteral("image-setup-close"));
    ASSERT_TRUE(closed());
}

}  // namespace
}  // namespace vorblen
