// The conversation on Xvfb, light and dark, against the committed references: tool steps open,
// approval cards (a command with its risk, a read-only MCP tool), the live reply's indicators
// frozen, a conversation with its marker and error banner, and a bubble being edited.
#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/device/approval_card.h"
#include "app/features/device/image_answer.h"
#include "app/features/device/live_answer.h"
#include "app/features/device/message_list.h"
#include "app/features/device/tool_steps.h"
#include "app/features/device/user_bubble.h"
#include "app/features/device/welcome_view.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/touch_look.h"
#include "tests/support/before_application.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

// The fixtures name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorblen {
namespace {

// Builds small widget trees of the conversation's parts under a prepared root window and compares
// each with a stored picture, once per brightness. A case calls root() first, adds its widgets to
// the returned parent's layout, and ends with shoot(), which settles the size, runs the
// accessibility check and compares by name. Time moves only when a case advances the fixture's
// manual clock, so counters and throttles give the same picture on every run. This constant exists
// for its initializer, which runs before main(): the display platform must be chosen before a
// QApplication is constructed.
const bool kLiveReplyOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Gives the last part of a picture's name, so "tool-steps-" becomes "tool-steps-dark" or
// "tool-steps-light". Changing these words would detach the cases from their stored pictures.
QString shade(Brightness brightness) {
    return brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

// Owns the root window and the manual time. The widgets a case creates with new belong to the root
// through their Qt parent, so a case deletes nothing itself.
class ConversationScreens : public ::testing::Test {
protected:
    // Replaces the previous root, which deletes its whole widget tree; pointers kept from an
    // earlier loop round are dangling after this call. The returned pointer is borrowed from
    // m_root.
    QWidget* root(Brightness brightness, int width, bool touch = false) {
        installAppStyle();
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(QStringLiteral("conversation-root"));
        // The theme, motion, language and overlay host are put on the root while it is still
        // empty, so a child that looks them up in its constructor already finds them.
        setThemeScope(m_root.get(), buildAppTheme(brightness, touch));
        // Still pictures: status indicators stand as they do for a desktop without animations.
        setMotionScope(m_root.get(), true, true);
        // A fixed language keeps the texts, and with them the line breaks, independent of the
        // machine's locale.
        setLocalizationScope(m_root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(m_root.get());
        m_root->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(m_root.get());
        column->setContentsMargins(24, 12, 24, 24);
        column->setSpacing(12);
        // Wrapped text takes its height from the width, so the width is pinned here and only the
        // height is left for shoot() to settle.
        m_root->setFixedWidth(width);
        return m_root.get();
    }
    // With height 0 the window grows to fit its content; any other value fixes it, which suits
    // widgets that fill or scroll, such as the message list at 760. Call it once per root, since
    // the automatic case adds a spacer to the layout each time.
    void shoot(const QString& name, int height = 0) {
        if (height) {
            m_root->setFixedHeight(height);
        } else {
            // The spacer takes up surplus height, so the widgets stay at the top and are not
            // stretched apart. The layout owns it.
            m_root->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
            m_root->adjustSize();
            // adjustSize() may limit a window by the size of the screen, so the height is set
            // again from what the layout needs at this width.
            m_root->resize(m_root->width(), m_root->layout()->heightForWidth(m_root->width()));
        }
        m_root->show();
        QCoreApplication::processEvents();
        // Showing the window polishes the styles and delivers pending layout requests, which can
        // change the wrapped height, so it is measured once more. The second round of events then
        // applies that size before the comparison.
        if (!height) m_root->resize(m_root->width(), m_root->layout()->heightForWidth(m_root->width()));
        QCoreApplication::processEvents();
        test::expectAccessible(m_root.get());
        test::expectLooksLike(m_root.get(), name);
    }
    // Clock and timers come from the same ManualTime, so one advance() moves both together and
    // they can't disagree.
    LiveTime time() const { return {m_time.clock(), m_time.timers()}; }

    std::unique_ptr<QWidget> m_root;
    test::ManualTime m_time;
};

// Returns five steps that differ in form: one with a detail, a failed one, one with a label but no
// detail, a labelled one with a very long path, and a command. Two cases share them, so a change
// here alters the pictures of both.
std::vector<ToolStep> threeSteps() {
    return {{.tool = QStringLiteral("read_file"), .detail = QStringLiteral("notes/cache-plan.md")},
            {.tool = QStringLiteral("search_files"), .detail = QStringLiteral("cache_dir"), .ok = false},
            {.tool = QStringLiteral("mcp_connect"), .label = QStringLiteral("Files")},
            {.tool = QStringLiteral("read"),
             .detail = QStringLiteral("/home/ada/projects/cache/src/very/deep/folder/with/a/long/name/settings.toml"),
             .label = QStringLiteral("Files · Read")},
            {.tool = QStringLiteral("run_command"), .detail = QStringLiteral("du -sh /var/cache")}};
}

// The detail is only text to display; nothing here runs it. It spans two lines and holds U+202E,
// which makes the text after it run right to left: printed raw, "txt.exe" would read "exe.txt".
// The pictures therefore pin down how the card presents such a character.
ToolApproval commandWithRisk() {
    return {
        .conversationId = QStringLiteral("c1"),
        .isCommand = true,
        .title = QStringLiteral("run_command"),
        .detail = QString::fromUtf16(u"rm -rf ~/.cache/vorblen/old\nfind /tmp -name '*.part' -delete # \u202Etxt.exe"),
        .risk = ToolRisk::delete_};
}

TEST_F(ConversationScreens, ToolStepsOpen) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 640);
        parent->layout()->addWidget(new ToolSteps(threeSteps(), false, true, parent));
        // The same steps again with the two flags swapped, so one picture covers both
        // combinations.
        parent->layout()->addWidget(new ToolSteps(threeSteps(), true, false, parent));
        shoot(QStringLiteral("tool-steps-") + shade(b));
    }
}

TEST_F(ConversationScreens, ApprovalCards) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 700);
        parent->layout()->addWidget(new ApprovalCard(commandWithRisk(), QStringLiteral("Bash"), {}, parent));
        parent->layout()->addWidget(new ApprovalCard({.source = QStringLiteral("Files"),
                                                      .title = QStringLiteral("Read file"),
                                                      .detail = QStringLiteral("{\"path\": \"notes/plan.md\"}"),
                                                      .readOnly = true},
                                                     {}, {}, parent));
        shoot(QStringLiteral("approval-card-") + shade(b));
    }
}

TEST_F(ConversationScreens, LiveReplyAndIndicators) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 700);
        auto* thinking = new Thinking(false, QStringLiteral("c1"), m_time.timers(), parent);
        parent->layout()->addWidget(thinking);
        auto* queued = new Thinking(false, QStringLiteral("c1"), m_time.timers(), parent);
        // Only the queue position differs from the first indicator; the next one has the link flag
        // and no position, so each row shows a single state.
        queued->setLinkState(false, 2);
        parent->layout()->addWidget(queued);
        auto* reconnecting = new Thinking(false, QStringLiteral("c1"), m_time.timers(), parent);
        reconnecting->setLinkState(true, std::nullopt);
        parent->layout()->addWidget(reconnecting);
        auto* drawing = new Thinking(true, std::nullopt, m_time.timers(), parent);
        parent->layout()->addWidget(drawing);
        // The drawing indicator has to exist before this step, because elapsed seconds count from
        // creation: 12 seconds later it stands at 12 s. In the second round the shared clock goes
        // from 12 to 24 s, yet the new indicator again counts 12.
        m_time.advance(std::chrono::seconds(12));
        // Steps, a pending approval and text are all set, so one picture shows the three parts
        // together. No onAnswer is given because nothing presses the card's buttons.
        LiveAnswerInputs inputs{
            .reply = {.text = QStringLiteral("The cache folder holds **2.1 GB**; the oldest part is in `old/`.\n\n- "
                                             "sessions: 1.4 GB\n- thumbnails: 0.7 GB"),
                      .steps = threeSteps()},
            .approval = commandWithRisk(),
            .approvalNumber = 1,
            .shellTitle = QStringLiteral("Bash")};
        parent->layout()->addWidget(new LiveAnswer(inputs, time(), parent));
        shoot(QStringLiteral("live-reply-") + shade(b));
    }
}

// Five messages that end with the user's, so the conversation can stand for one whose last request
// failed or is still waiting. The times are fixed, from 09:30 to 09:34 UTC.
Conversation sampleConversation() {
    const QDateTime old = QDateTime(QDate(2026, 3, 2), QTime(9, 30), Qt::UTC);
    Conversation c{.id = QStringLiteral("c-00000000000000a1"), .createdAt = old};
    // The minute is an offset from the start: 3 adds 180 seconds and gives 09:33.
    auto add = [&](const char* role, QString text, int minute) {
        c.messages.push_back({.role = QLatin1String(role), .text = std::move(text), .at = old.addSecs(60 * minute)});
    };
    add("user", QStringLiteral("How big may the cache grow?"), 0);
    add("assistant", QStringLiteral("Up to **8 GB**; the default is 512 MB."), 1);
    add("user", QStringLiteral("And where is it kept?"), 2);
    add("assistant", QStringLiteral("In `~/.cache/vorblen`. Move it with `--cache-dir`."), 3);
    // The tags are part of what the user typed, so the picture records how a user's bubble treats
    // markup, next to the Markdown in the replies.
    add("user", QStringLiteral("Move it to /data/cache and <b>keep</b> the old one."), 4);
    c.summary = QStringLiteral("The user asked about the cache size.");
    c.summaryUpto = 2;
    c.promptName = QStringLiteral("Ops helper");
    return c;
}

TEST_F(ConversationScreens, AConversationWithItsMarkerAndError) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 760);
        auto* list = new MessageList(time(), parent);
        parent->layout()->addWidget(list);
        DeviceState state;
        const Conversation c = sampleConversation();
        // The problem is filed under the conversation's id, so it must be the id of the
        // conversation handed to setInputs().
        state.failed[c.id] = LinkProblem::unreachable;
        list->setInputs(c, state, {}, QStringLiteral("Bash"));
        shoot(QStringLiteral("message-list-") + shade(b), 760);
        // Checked after shoot(), because the scroll range is known only once the list has its
        // final size. Zero means that the newest message is in view.
        EXPECT_EQ(list->distanceFromBottom(), 0);
    }
}

// The list while its request waits: second in the host's queue, then with the link coming back.
TEST_F(ConversationScreens, AListWaitingInTheQueueAndReconnecting) {
    for (const bool reconnecting : {false, true}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            QWidget* parent = root(b, 760);
            auto* list = new MessageList(time(), parent);
            parent->layout()->addWidget(list);
            Conversation c = sampleConversation();
            // The summary and its position are cleared together with the removal of the first two
            // messages; a position of 2 would otherwise point into a shortened list. Three
            // messages remain, the last one the user's waiting request.
            c.summary.reset();
            c.summaryUpto.reset();
            c.messages.erase(c.messages.begin(), c.messages.begin() + 2);
            DeviceState state;
            // Marks the request as under way in both rounds; the branch below then adds either the
            // lost link or the queue position, never both.
            state.sending.insert(c.id);
            if (reconnecting) {
                state.reconnecting = true;
            } else {
                state.queued[c.id] = 2;
            }
            list->setInputs(c, state, {}, QStringLiteral("Bash"));
            // Gives four names, from "message-list-queued-light" to
            // "message-list-reconnecting-dark".
            shoot(QStringLiteral("message-list-%1-%2")
                      .arg(reconnecting ? QStringLiteral("reconnecting") : QStringLiteral("queued"), shade(b)),
                  520);
            EXPECT_EQ(list->distanceFromBottom(), 0);
        }
    }
}

TEST_F(ConversationScreens, ABubbleBeingEdited) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 640);
        ChatMessage message{.role = QStringLiteral("user"),
                            .text = QStringLiteral("Move the cache to /data/cache\nand keep the old one for a week."),
                            .at = {}};
        parent->layout()->addWidget(new UserBubble(message, true, {}, parent));
        auto* editing = new UserBubble(message, true, {}, parent);
        parent->layout()->addWidget(editing);
        // The editor is opened before shoot(), so the window is measured with the editor in place.
        // The bubble above it shows the same message at rest for comparison.
        editing->openEditor();
        shoot(QStringLiteral("user-bubble-") + shade(b));
    }
}

// A drawn picture that looks the same on every run: a sky over hills and a sun.
QString scenePicture(int width, int height) {
    // A new QImage holds undefined pixels, so the sky has to be painted first and over the whole
    // area; otherwise the picture could differ between runs.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(0x2E, 0x5C, 0x8A));
    sky.setColorAt(1, QColor(0xF2, 0xB8, 0x6B));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF, 0xE0, 0x8A));
    // Position and size are fractions of the picture: at 600×400 the centre is (420, 180) and the
    // radius 54. Both radii use the width, so the sun stays round at any proportions.
    painter.drawEllipse(QPointF(width * 0.7, height * 0.45), width * 0.09, width * 0.09);
    painter.setBrush(QColor(0x2F, 0x4F, 0x3A));
    QPainterPath hills;
    hills.moveTo(0, height);
    // The path runs from the bottom left along the curve to the right edge and down; filling
    // closes it along the bottom.
    hills.cubicTo(width * 0.3, height * 0.55, width * 0.6, height * 0.95, width, height * 0.62);
    hills.lineTo(width, height);
    painter.drawPath(hills);
    // Painting must be finished before the image is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // PNG is lossless, so the drawn pixels survive the encoding. The result is bare Base64 without
    // a data prefix.
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// Runs the event loop until each picture found under the root reports that it is done, so that no
// comparison catches one half loaded. Call it after the widgets are added: a tree without pictures
// counts as ready at once. A failed wait is recorded, but the case goes on.
void waitForPictures(QWidget* root) {
    EXPECT_TRUE(test::spinUntil([root] {
        for (ChatImage* image : root->findChildren<ChatImage*>()) {
            if (!image->decoded()) return false;
        }
        for (Thumbnail* thumbnail : root->findChildren<Thumbnail*>()) {
            if (!thumbnail->ready()) return false;
        }
        return true;
    }));
}

// An image reply under its prompt (one broken picture among them), and the viewer.
TEST_F(ConversationScreens, ImageReplyAndViewer) {
    const QString scene = scenePicture(512, 384);
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 640);
        parent->layout()->addWidget(new UserBubble({.role = QStringLiteral("user"),
                                                    .text = QStringLiteral("A quiet valley at sunset"),
                                                    .kind = MessageKind::image},
                                                   false, {}, parent));
        parent->layout()->addWidget(new ImageAnswer(
            {.role = QStringLiteral("assistant"),
             .images = {scene, QStringLiteral("bm90IGEgcGljdHVyZQ==")},
             .kind = MessageKind::image,
             .note = QStringLiteral("512×384 · 4.1 s · Dream XL")},
            [] {}, [] {}, parent));
        waitForPictures(parent);
        shoot(QStringLiteral("image-reply-") + shade(b));
    }
    // The viewer is taken in dark only. This call also deletes the last image reply's tree.
    QWidget* parent = root(Brightness::dark, 640);
    auto* viewer = new ImageViewerPage(scene, QStringLiteral("1-0"), parent);
    parent->layout()->setContentsMargins(0, 0, 0, 0);
    parent->layout()->addWidget(viewer);
    waitForPictures(parent);
    // The window has not been shown yet, so the view gets a definite size before zooming; the
    // point (420, 200) lies inside these 640×420.
    viewer->view()->resize(640, 420);
    viewer->view()->zoomBy(1.5, QPointF(420, 200));
    shoot(QStringLiteral("image-viewer"), 480);
}

// A sent message with its thumbnails, mode line, file chips and sources.
TEST_F(ConversationScreens, ABubbleWithPicturesFilesAndSources) {
    const QString scene = scenePicture(600, 400);
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, 640);
        // The second file states 182000 characters but carries two, so the picture can show a
        // large file without the fixture holding one. Its long name also tests the chip's width.
        ChatMessage message{
            .role = QStringLiteral("user"),
            .text = QStringLiteral("What does this chart say about the cache, and which of the notes agree?"),
            .images = {scene},
            .mode = QStringLiteral("search"),
            .files = {{.name = QStringLiteral("cache-notes.md"), .text = QStringLiteral("abc"), .chars = 3},
                      {.name = QStringLiteral("hit-rates-per-region-2026-full-export.csv"),
                       .text = QStringLiteral("ab"),
                       .chars = 182000}},
            .sources = {{.title = QStringLiteral("Cache (computing) - Wikipedia"),
                         .url = QStringLiteral("https://en.wikipedia.org/wiki/Cache_(computing)")},
                        {.title = QStringLiteral("Cache replacement policies"),
                         .url = QStringLiteral("https://en.wikipedia.org/wiki/Cache_replacement_policies")}}};
        parent->layout()->addWidget(new UserBubble(message, true, {}, parent));
        waitForPictures(parent);
        shoot(QStringLiteral("user-bubble-parts-") + shade(b));
    }
}

// The welcome view: offline, online with prompts, drawing with an image model, and the touch look
// with its recent cards.
TEST_F(ConversationScreens, Welcome) {
    // The title doubles as the user's question, and both messages share the conversation's time.
    auto conversation = [](const QString& id, const QString& title, const QString& reply, const QDateTime& at) {
        Conversation c;
        c.id = id;
        c.createdAt = ChatTime(at);
        c.customTitle = title;
        c.messages = {{.role = QStringLiteral("user"), .text = title, .at = ChatTime(at)},
                      {.role = QStringLiteral("assistant"), .text = reply, .at = ChatTime(at)}};
        return c;
    };
    // The view is given this moment as the present, so ages stay the same whenever the test runs:
    // the first conversation is from 14:30 the same day, the second from the afternoon before.
    const QDateTime now(QDate(2026, 3, 4), QTime(15, 30));
    DeviceState online;
    online.status = LinkStatus::connected;
    online.promptsLoaded = true;
    online.info = HostInfo{.image = HostImageInfo{.model = QStringLiteral("Dream XL"), .width = 1024, .height = 1024}};
    for (const char* name : {"Code reviewer", "Translate to French", "Meeting notes", "Explain like I'm five",
                             "Release notes writer", "SQL helper"}) {
        // The id is built from the name, so names in this list must differ for the ids to be
        // unique.
        SharedPrompt prompt;
        prompt.id = QStringLiteral("p-") + QString::fromUtf8(name);
        prompt.name = QString::fromUtf8(name);
        online.prompts << prompt;
    }
    online.conversations = {
        conversation(QStringLiteral("c-1"), QStringLiteral("Cache eviction plan"),
                     QStringLiteral("## Plan\n- Measure the **hit rate** first, then shrink the cache in steps of "
                                    "ten percent while watching the latency of the slowest requests."),
                     now.addSecs(-3600)),
        conversation(QStringLiteral("c-2"), QStringLiteral("Trip to Lisbon"),
                     QStringLiteral("Three days are enough for the old town, Belém and a day trip to Sintra."),
                     now.addDays(-1))};
    // Left at its defaults: no connection, prompts or conversations are filled in.
    DeviceState offline;
    // Points to the two states above without owning them; they outlive the loop.
    struct Shot {
        const char* name;
        const DeviceState* state;
        bool drawing;
        bool touch;
    };
    for (const Shot& shot :
         {Shot{"welcome-offline-", &offline, false, false}, Shot{"welcome-online-", &online, false, false},
          Shot{"welcome-image-", &online, true, false}, Shot{"welcome-touch-", &online, false, true}}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            // The touch flag goes into the theme as well as the size: 420×640 for touch, 760×420
            // otherwise.
            QWidget* parent = root(b, shot.touch ? 420 : 760, shot.touch);
            parent->layout()->setContentsMargins(0, 0, 0, 0);
            // The widget that will hold the welcome view: the root itself, or for touch a backdrop
            // that fills it. The backdrop needs its own layout, because the view is added through
            // host->layout().
            QWidget* host = parent;
            if (shot.touch) {
                host = new SeaBackdrop(parent);
                auto* column = new QVBoxLayout(host);
                column->setContentsMargins(0, 0, 0, 0);
                parent->layout()->addWidget(host);
            }
            auto* welcome = new Welcome({}, host);
            host->layout()->addWidget(welcome);
            welcome->setInputs(*shot.state, shot.drawing, now);
            shoot(QString::fromUtf8(shot.name) + shade(b), shot.touch ? 640 : 420);
        }
    }
}

}  // namespace
}  // namespace vorblen
