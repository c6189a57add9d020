// The chat screen against a real host: host_driver in its own process serving setup's tiny model,
// the device's real controller in this one, paired over QUIC on loopback, typed at and clicked
// with Qt Test's input events. Each case runs in a process (and keyring session) of its own.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/core/pickers.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/live_answer.h"
#include "app/features/device/message_list.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/fake_script.h"
#include "tests/support/paired_host.h"
#include "tests/support/pictures_folder.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// Each test opens a window on a freshly started host, types and clicks on widgets found by object
// name, and spins the event loop until the controller's state or a widget shows the outcome.
// open() has to come first, since page, stack and the controller behind chat() are set there.
// Tests that check what was stored end in readBack or readBackAll, which take the window down and
// close the device before a driver reads its folder; page, stack and field() are dead from then
// on. Waits for the text model's reply allow 180 seconds.
class PairedChat : public ::testing::Test {
protected:
    // The window goes while the host object still stands, because ChatPage holds a reference to
    // the scope that paired gave it. After a readBack the root is already null and the reset does
    // nothing.
    void TearDown() override { root.reset(); }

    // The paired host, and its chat page shown on a root with the kit's scopes.
    void open(test::PairedHost::Options options = {}, const std::function<void(AppScope&)>& before = {}) {
        paired = std::make_unique<test::PairedHost>(options);
        ASSERT_TRUE(paired->start());
        // Runs between the host's start and the page's making, so a provider overridden here is in
        // place before the page first reads it.
        if (before) before(paired->scope());
        installAppStyle();
        root = std::make_unique<QWidget>();
        test::dressWindow(*root);
        // Relies on dressWindow having given the root a QVBoxLayout; the static_cast checks
        // nothing.
        auto* layout = static_cast<QVBoxLayout*>(root->layout());
        auto* home = new QWidget(root.get());
        // The chat page is pushed over an empty home page. Qt's parent chain from root owns them,
        // so the raw pointers kept in the fixture last just as long as root.
        stack = new PageStack(home, root.get());
        layout->addWidget(stack);
        page = new ChatPage(paired->scope(), stack);
        stack->push(page);
        root->show();
        // Lets the events posted by showing the window run before a test looks for widgets or
        // types.
        QApplication::processEvents();
    }

    DeviceController& chat() { return paired->chat(); }
    QPlainTextEdit* field() { return page->findChild<QPlainTextEdit*>(QStringLiteral("composer-field")); }
    template <typename W = QWidget>
    W* find(const QString& key) {
        // Searches the whole tree under the root and also finds hidden widgets, so a test that
        // cares asks isVisible() itself. Null when no widget of type W has that name.
        return root->findChild<W*>(key);
    }
    // Null when no conversation is selected. The pointer comes from the controller's present
    // state, so the waits ask for it afresh on each try instead of holding one while the loop
    // runs.
    const Conversation* current() {
        const DeviceState& state = chat().state();
        return state.current ? state.conversation(*state.current) : nullptr;
    }
    // Counts question and reply alike, so the first exchange is answered(2). The size alone would
    // not do: the conversation must also have left the sending set, which it is in while a reply
    // is still on its way.
    bool answered(size_t messages) {
        const Conversation* talk = current();
        return talk && talk->messages.size() == messages && !chat().state().sending.contains(talk->id);
    }
    // Slash commands and plain messages both go in this way, as key events and a click, so the
    // composer itself decides which of the two a line is.
    void sendTyped(const QString& text) {
        field()->setFocus();
        QTest::keyClicks(field(), text);
        QTest::mouseClick(find(QStringLiteral("send")), Qt::LeftButton);
    }
    // Texts of the labels under the root that hold `part`.
    bool shows(const QString& part) {
        for (auto* label : root->findChildren<QLabel*>()) {
            // A label counts only while it and its parents are visible, so text left in a hidden
            // widget does not match. The match is a case-sensitive substring.
            if (label->isVisible() && label->text().contains(part)) return true;
        }
        return false;
    }

    // What device_driver reads from the device's folder, this device closed: the conversations
    // and memories it lists, then the stored conversation (null when not asked for or none).
    struct ReadBack {
        drivers::Json listed;
        drivers::Json conversation;
    };
    // `until` picks the listing that has read what the test looks for (the memory comes after the
    // conversations).
    ReadBack readBackAll(const std::optional<QString>& id,
                         const std::function<bool(const drivers::Json&)>& until = {}) {
        // The page goes before the device is closed, as it still refers to the device's scope and
        // controller.
        root.reset();
        // Closed before the driver starts, so that two devices do not have the same folder open at
        // once.
        paired->closeDevice();
        drivers::Device device(paired->deviceFolder(), drivers::unusedUdpPort());
        // A driver that could not load leaves both members null, which callers catch by asserting
        // is_object().
        if (!device.loaded()) return {};
        ReadBack back;
        // Waits for a state that says it is loaded; a listing taken earlier could lack
        // conversations that are in fact stored. The caller's own condition is asked only once
        // that holds.
        back.listed = device.stateWhere(
            [&](const drivers::Json& state) { return state.value("loaded", false) && (!until || until(state)); }, 0);
        if (id) back.conversation = device.conversation(id->toStdString());
        device.quit();
        return back;
    }
    drivers::Json readBack(const QString& id) {
        const ReadBack back = readBackAll(id);
        // Only for conversations that should be stored: an id absent from the listing fails the
        // test here, with the listing printed. Being an EXPECT, it still hands back what was read.
        EXPECT_NE(back.listed.dump().find(id.toStdString()), std::string::npos) << back.listed.dump();
        return back.conversation;
    }
    // Once the host is known: the model menu opened and the second model chosen in its sheet.
    void chooseSecondModel() {
        // Needs a host opened with two models, as it reads models()[1]. The asserts leave just
        // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(spinUntil([&] { return chat().state().info.has_value(); }, 60s));
        ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("model-menu")) != nullptr; }));
        QTest::mouseClick(find(QStringLiteral("model-menu")), Qt::LeftButton);
        // Rows are named after the model's id, so the same string finds the row here and is later
        // compared with the host's model_id.
        const QString second = QStringLiteral("model-option-") + QString::fromStdString(paired->models()[1]);
        // The sheet is opened by a coroutine, so its rows may appear some turns of the event loop
        // after the click.
        ASSERT_TRUE(spinUntil([&] { return find(second) != nullptr; }));
        QTest::mouseClick(find(second), Qt::LeftButton);
    }
    // Reads the toast's accessible name. No toast gives an empty string, so a wait comparing it
    // with expected words just goes on.
    QString toast() {
        QWidget* shown = shownToast(root.get());
        return shown ? shown->accessibleName() : QString();
    }

    // Declared before root, so that it is destroyed after it even if TearDown did not run.
    std::unique_ptr<test::PairedHost> paired;
    std::unique_ptr<QWidget> root;
    // Both are borrowed from root's widget tree, and dangle once readBackAll has reset it.
    PageStack* stack = nullptr;
    ChatPage* page = nullptr;
};

TEST_F(PairedChat, ATypedMessageClearsTheFieldAndTheTinyModelsReplyShows) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open();
    ASSERT_TRUE(field());
    sendTyped(QStringLiteral("Say hello."));
    // Checked without a wait: the field empties on sending, not when the reply arrives.
    EXPECT_TRUE(field()->toPlainText().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return answered(2); }, 180s));
    const Conversation& talk = *current();
    EXPECT_EQ(talk.messages[0].text, QStringLiteral("Say hello."));
    EXPECT_EQ(talk.messages[1].role, QStringLiteral("assistant"));
    ASSERT_FALSE(talk.messages[1].text.isEmpty());
    // The list makes only the rows in view, and a long reply pushes the question above it.
    auto* list = page->findChild<MessageList*>();
    ASSERT_TRUE(list);
    list->verticalScrollBar()->setValue(0);
    EXPECT_TRUE(spinUntil([&] { return shows(QStringLiteral("Say hello.")); }));

    // Id and reply are copied out before readBack closes the device, since talk refers into its
    // state and the reply is still needed for the comparison below.
    const QString id = talk.id;
    const QString reply = talk.messages[1].text;
    const drivers::Json stored = readBack(id);
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump();
    EXPECT_EQ(stored["messages"][0].value("text", ""), "Say hello.");
    // The stored reply must equal the one held in memory, whatever the model happened to say; its
    // wording cannot be known beforehand.
    EXPECT_EQ(stored["messages"][1].value("text", ""), reply.toStdString());
}

TEST_F(PairedChat, ATxtAndAPdfAttachedAndSentAreAnsweredAndStoredWithTheirLengths) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    // Removed with its files at the end of the test, so the paths stay good for as long as the
    // page may read them.
    test::TempDir files;
    const auto write = [&](const char* name, const std::string& bytes) {
        // The QFile is local to the lambda, so its destructor flushes and closes it before the
        // path is handed on.
        const QString path = QString::fromStdString(files.file(name).string());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    };
    const QStringList picked{write("notes.txt", "Bring the blue folder to the meeting."),
                             write("paper.pdf", test::minimalPdf("Hello PDF world"))};
    open({}, [&](AppScope& scope) {
        auto pickers = std::make_shared<Pickers>();
        // Stands in for the system's file dialog: it ignores its arguments and gives both paths at
        // once. The list is captured by value, so the picker does not depend on the test's local
        // variable.
        pickers->files = [picked](QStringList, QString, bool) -> QCoro::Task<QStringList> { co_return picked; };
        scope.overrideWithValue(pickersProvider, pickers);
    });
    field()->setFocus();
    // Ctrl+U in the field asks the replaced picker for files.
    QTest::keyClick(field(), Qt::Key_U, Qt::ControlModifier);
    // Both names must show before the message is sent, as files are attached asynchronously and
    // one still being read could miss the message.
    ASSERT_TRUE(spinUntil([&] { return shows(QStringLiteral("notes.txt")) && shows(QStringLiteral("paper.pdf")); }));
    sendTyped(QStringLiteral("What do these say?"));
    ASSERT_TRUE(spinUntil([&] { return answered(2); }, 180s));
    const Conversation& talk = *current();
    ASSERT_EQ(talk.messages[0].files.size(), 2u);
    EXPECT_FALSE(talk.messages[1].text.isEmpty());

    const drivers::Json stored = readBack(talk.id);
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    const drivers::Json& attached = stored["messages"][0]["files"];
    ASSERT_EQ(attached.size(), 2u) << stored.dump();
    EXPECT_EQ(attached[0].value("name", ""), "notes.txt");
    // "Bring the blue folder to the meeting." is 37 characters with its spaces and full stop.
    EXPECT_EQ(attached[0].value("chars", 0), 37);
    EXPECT_EQ(attached[1].value("name", ""), "paper.pdf");
    EXPECT_NE(attached[1].value("text", "").find("Hello PDF world"), std::string::npos) << attached.dump();
    // size() counts UTF-8 bytes while chars counts characters. The two agree here because the text
    // of this PDF is plain ASCII; an accented letter would make the byte count larger.
    EXPECT_EQ(attached[1].value("chars", 0), static_cast<int>(attached[1].value("text", "").size()));
}

TEST_F(PairedChat, AStoppedHostShowsTheUnreachableBannerAndRetryAfterItsRestartClearsIt) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open();
    paired->stopHost();
    // The link notices on its next call.
    test::runTask(chat().refreshInfo());
    // The retry button is part of the unreachable banner, so its presence stands for the banner's.
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("problem-retry")) != nullptr; }, 60s));
    // The host is back before the click, so a single retry is enough to connect.
    ASSERT_TRUE(paired->restartHost());
    QTest::mouseClick(find(QStringLiteral("problem-retry")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));
    // A wait of its own, because the banner is drawn from the state and may go a moment after the
    // status has changed.
    EXPECT_TRUE(spinUntil([&] { return find(QStringLiteral("problem-retry")) == nullptr; }));
}

TEST_F(PairedChat, ChoosingTheSecondModelShowsSwitchingThenItsNameAndTheHostServesIt) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open({.models = 2, .deviceSwitching = true});
    ASSERT_NO_FATAL_FAILURE(chooseSecondModel());
    // Has to be looked for straight after the choice, as the words show only while the switch is
    // under way.
    EXPECT_TRUE(spinUntil([&] { return shows(QStringLiteral("Switching to")); }));
    ASSERT_TRUE(spinUntil(
        [&] {
            // Both halves are needed: the new id shows that the device has heard of the switch,
            // and the missing words that the page has finished with it.
            const auto& info = chat().state().info;
            return info && info->modelId == QString::fromStdString(paired->models()[1]) &&
                   !shows(QStringLiteral("Switching to"));
        },
        180s));
    // Asks the host directly, so the check does not lean on what the device believes.
    const auto hostInfo = paired->host().hostCall("host.info");
    // The default is a null value, so an answer without model_id fails the comparison below as
    // "null" instead of throwing.
    const auto& id = hostInfo.value("model_id", nlohmann::ordered_json());
    EXPECT_EQ(id.is_string() ? id.get<std::string>() : id.dump(), paired->models()[1]) << hostInfo.dump();
}

// The second copy spoilt on the host after it was listed: the host cannot start it and says so,
// and the screen shows the problem as a toast.
TEST_F(PairedChat, ASwitchTheHostCannotCarryOutShowsTheProblemsToast) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open({.models = 2, .deviceSwitching = true});
    {
        // The inner block closes the file, and so flushes it, before the model is chosen.
        // Truncating first leaves just these few bytes where the model was.
        QFile spoilt(paired->modelFile(1));
        ASSERT_TRUE(spoilt.open(QIODevice::WriteOnly | QIODevice::Truncate));
        spoilt.write("not a model");
    }
    ASSERT_NO_FATAL_FAILURE(chooseSecondModel());
    // Taken from the page's own localisations, so the comparison holds in whichever language the
    // page runs.
    const QString failed = L10nContext::l10n(page).problemModelSwitchFailed();
    ASSERT_TRUE(spinUntil([&] { return toast() == failed; }, 180s)) << toast().toStdString();
    // No wait here: by the time the toast is up, the title must already have dropped its switching
    // text.
    EXPECT_FALSE(shows(QStringLiteral("Switching to")));
    // The host had to stop the first model to try the second; what it serves now is its own
    // affair, but never the model it could not start.
    const auto& info = chat().state().info;
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->modelId, QString::fromStdString(paired->models()[1]));
}

TEST_F(PairedChat, WithSwitchingOffAndMoreModelsThanListedTheSheetShowsTheLockedNote) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    // Two models on the host, but the device may not switch, so the sheet lists only the one being
    // served. One listed against two is what brings up the note.
    open({.models = 2, .deviceSwitching = false});
    ASSERT_TRUE(spinUntil([&] { return chat().state().info.has_value(); }, 60s));
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("model-menu")) != nullptr; }));
    QTest::mouseClick(find(QStringLiteral("model-menu")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("model-locked")) != nullptr; }));
    EXPECT_EQ(find<QLabel>(QStringLiteral("model-locked"))->text(), L10nContext::l10n(page).modelMenuLocked());
}

TEST_F(PairedChat, ATemporaryChatShowsItsBannerIsAnsweredAndIsNotStored) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open();
    sendTyped(QStringLiteral("/temp"));
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("temporary-banner")) != nullptr; }));
    EXPECT_TRUE(field()->toPlainText().isEmpty());
    // The command alone makes a conversation and selects it, before any message is sent.
    ASSERT_TRUE(current() && current()->temporary);
    sendTyped(QStringLiteral("Say hello."));
    ASSERT_TRUE(spinUntil([&] { return answered(2); }, 180s));
    // Copied, as the conversation is gone once the device is closed.
    const QString id = current()->id;
    EXPECT_TRUE(find(QStringLiteral("temporary-banner"))->isVisible());
    // readBack would not do here, because it fails when the id is missing from the listing, and
    // missing is what this test wants.
    const ReadBack back = readBackAll(std::nullopt);
    ASSERT_TRUE(back.listed.is_object());
    // Looks for the id anywhere in the listing's text, so it would be found under any key.
    EXPECT_EQ(back.listed.dump().find(id.toStdString()), std::string::npos) << back.listed.dump();
}

TEST_F(PairedChat, RememberAddsToTheMemoryTheDeviceKeeps) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open();
    sendTyped(QStringLiteral("/remember likes green tea"));
    ASSERT_TRUE(spinUntil([&] { return toast() == QStringLiteral("Added to memory"); }));
    ASSERT_EQ(chat().state().memories.size(), 1u);
    // Nothing went to the model: no conversation was started for it.
    EXPECT_FALSE(current());
    // Memories are read after the conversations, so the first loaded listing may not have them
    // yet; the condition holds out for a filled list.
    const ReadBack back = readBackAll(std::nullopt, [](const drivers::Json& state) {
        return state.contains("memories") && !state["memories"].empty();
    });
    ASSERT_TRUE(back.listed.is_object()) << "device_driver never listed a memory";
    ASSERT_EQ(back.listed["memories"].size(), 1u) << back.listed.dump();
    // Searches the entry's whole text, so the test does not depend on the key the memory is kept
    // under.
    EXPECT_NE(back.listed["memories"][0].dump().find("likes green tea"), std::string::npos)
        << back.listed["memories"].dump();
}

TEST_F(PairedChat, CompactOnALongChatFoldsItsStartIntoTheTinyModelsSummary) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open();
    const QString id = test::runTask(chat().newConversation());
    // Twelve messages are put straight into the conversation, which spares six slow replies from
    // the model. Returning nullopt leaves a conversation as it is; a returned copy replaces it.
    test::runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        Conversation next = c;
        for (int i = 0; i < 12; ++i) {
            // Even turns are the user's and odd ones the assistant's: i = 0 asks for part 1 and i
            // = 10 for part 6, each followed by a 240-character reply.
            const bool user = i % 2 == 0;
            next.messages.push_back(
                {.role = user ? QStringLiteral("user") : QStringLiteral("assistant"),
                 .text =
                     user ? QStringLiteral("Tell me about the harbour town, part %1.").arg(i / 2 + 1)
                          : QStringLiteral("The harbour town has boats, a lighthouse and a fish market. ").repeated(4),
                 .at = ChatTime(QDateTime::currentDateTime())});
        }
        return next;
    }));
    chat().select(id);
    ASSERT_TRUE(spinUntil([&] { return current() && current()->id == id; }));
    sendTyped(QStringLiteral("/compact"));
    ASSERT_TRUE(spinUntil(
        [&] {
            // Either toast ends the wait, so a failed summary is reported at once by the check
            // below instead of after three minutes.
            return toast() == QStringLiteral("Earlier messages were compressed into a summary") ||
                   toast() == QStringLiteral("Compacting did not succeed; try again later");
        },
        180s));
    ASSERT_EQ(toast(), QStringLiteral("Earlier messages were compressed into a summary"));
    ASSERT_TRUE(current()->summary.has_value());
    // A missing value becomes 0, which the next check refuses: a summary has to stand for at least
    // one message.
    const int upto = current()->summaryUpto.value_or(0);
    EXPECT_GT(upto, 0);
    EXPECT_EQ(current()->messages.size(), 12u);  // the messages stay; the summary stands for the first ones
    const drivers::Json stored = readBack(id);
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    EXPECT_FALSE(stored.value("summary", "").empty()) << stored.dump();
    EXPECT_EQ(stored.value("summary_upto", 0), upto);
}

TEST_F(PairedChat, DrawingFromThePlusMenuCountsSecondsUntilThePictureAndItsNoteShowAndSaveImageWritesIt) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    (void)engine;
    open({.images = true});
    // After the start: the host's keyring session sets the configuration folder of its own.
    QTemporaryDir home;
    // The directory is declared before the object that points the pictures folder at it, so the
    // redirection ends first and the directory is removed last.
    const QString pictures = home.filePath(QStringLiteral("Pictures"));
    test::PicturesFolder folder(pictures);
    const AppLocalizations& l10n = L10nContext::l10n(page);
    ASSERT_TRUE(spinUntil(
        [&] {
            // Waits until the host has reported an image model, which the draw mode and its hint
            // line need.
            const auto& info = chat().state().info;
            return info && info->image;
        },
        60s));

    QTest::mouseClick(find(QStringLiteral("composer-plus")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("draw-mode")) != nullptr; }));
    QTest::mouseClick(find(QStringLiteral("draw-mode")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("draw-chip")) != nullptr; }));
    EXPECT_TRUE(page->drawing());
    EXPECT_EQ(field()->placeholderText(), l10n.drawHint());
    EXPECT_TRUE(shows(QStringLiteral("Image generation model: scene, 512×512 by default.")));

    // The image server keeps the job running until the indicator has counted a second.
    const QString hold = QDir(paired->images()->folder()).filePath(QStringLiteral("hold"));
    test::writeWholeFile(hold, {});
    sendTyped(QStringLiteral("A lighthouse at dusk"));
    ASSERT_TRUE(spinUntil([&] { return find<Thinking>(QStringLiteral("drawing")) != nullptr; }, 60s));
    EXPECT_EQ(find<Thinking>(QStringLiteral("drawing"))->text(), QStringLiteral("Generating image…"));
    ASSERT_TRUE(spinUntil(
        [&] {
            // The counter may be absent when the indicator first appears, so it is tested before
            // its seconds are read.
            auto* drawing = find<Thinking>(QStringLiteral("drawing"));
            return drawing && drawing->elapsed() && drawing->elapsed()->seconds() >= 1;
        },
        30s));
    const DrawingElapsed* elapsed = find<Thinking>(QStringLiteral("drawing"))->elapsed();
    // Number and text come from the same object with no turn of the event loop between, so the
    // second cannot change halfway; after one second the text is "1 s".
    EXPECT_EQ(elapsed->text(), QString::number(elapsed->seconds()) + QStringLiteral(" s"));
    const auto submits = paired->images()->requests("/sdcpp/v1/img_gen");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0]["body"].value("prompt", ""), "A lighthouse at dusk");
    // While the hold file exists the job cannot finish, so this proves that the counter ran during
    // the drawing and not after it.
    EXPECT_FALSE(answered(2));
    // Removing the file lets the server finish the job.
    ASSERT_TRUE(QFile::remove(hold));

    ASSERT_TRUE(spinUntil([&] { return answered(2); }, 60s));
    // A copy, because the event loop runs again in the waits below and the state may be replaced
    // meanwhile.
    const ChatMessage reply = current()->messages[1];
    EXPECT_EQ(current()->messages[0].kind, MessageKind::image);
    EXPECT_EQ(reply.kind, MessageKind::image);
    ASSERT_EQ(reply.images.size(), 1);
    ASSERT_TRUE(reply.note);
    // Size, seconds with one decimal, then the model's name, such as "512×512 · 3.4 s · scene".
    // The seconds vary from run to run, so only their form is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^512×512 · \\d+\\.\\d s · scene$")).match(*reply.note).hasMatch())
        << reply.note->toStdString();
    EXPECT_TRUE(spinUntil([&] { return find(QStringLiteral("drawing")) == nullptr; }));
    // The row may be made before it is shown, so being found is not enough.
    ASSERT_TRUE(spinUntil([&] {
        auto* note = find(QStringLiteral("image-note"));
        return note && note->isVisible();
    }));
    EXPECT_EQ(find(QStringLiteral("image-note"))->toolTip(), *reply.note);

    ASSERT_TRUE(spinUntil([&] {
        auto* save = find(QStringLiteral("save-image"));
        return save && save->isVisible();
    }));
    QTest::mouseClick(find(QStringLiteral("save-image")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !QDir(pictures).entryList(QDir::Files).isEmpty(); }));
    // The message keeps its picture as base64, which is pure ASCII, so toLatin1 loses nothing; the
    // saved file must hold exactly the decoded bytes.
    EXPECT_EQ(test::savedPicture(pictures), QByteArray::fromBase64(reply.images.first().toLatin1()));
}

}  // namespace
}  // namespace vorblen
