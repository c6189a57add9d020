/*
 * Tests the update pill, dialog and start-up wrapper together with the text, percentage, page and
 * failure helpers they rely on. The helper tests run tables of inputs; the widget tests put a real
 * controller behind the widgets and mostly push ready-made states into it with setStateForTesting,
 * then read labels and visibility back at once. Only the tests that open a dialog as a window
 * child, or wait for a check or start-up, turn the event loop. Widgets are found by object name,
 * so those names are part of what is tested.
 */
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/features/update/update_dialog.h"
#include "app/features/update/update_pill.h"
#include "app/features/update/update_startup.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/motion.h"
#include "app/update/update_controller.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::spinUntil;
using namespace std::chrono_literals;

TEST(UpdateSizeText, RoundsMegabytesUpAndShowsGigabytesWithOneDecimal) {
    struct Case {
        qint64 bytes;
        const char* text;
    };
    // The pairs sit on the edges: 1048576 bytes are exactly 1 MB and one byte more already counts
    // as 2 MB. One byte below a gigabyte still rounds up to 1024 MB, and the next byte switches
    // the unit.
    const Case cases[] = {
        {0, "0 MB"},
        {1, "1 MB"},
        {1048576, "1 MB"},
        {1048577, "2 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(updateSizeText(c.bytes), QString::fromLatin1(c.text));
    }
}

TEST(UpdatePercent, DropsTheRemainderWithinZeroToHundred) {
    EXPECT_EQ(updatePercent(1, 3), 33);
    // 200 / 3 is 66.67, so this case tells dropping the remainder from rounding, which would give
    // 67.
    EXPECT_EQ(updatePercent(2, 3), 66);
    EXPECT_EQ(updatePercent(5, 0), 0);
    EXPECT_EQ(updatePercent(5, -1), 0);
    // More received than announced gives 140 before the clamp.
    EXPECT_EQ(updatePercent(7, 5), 100);
}

TEST(LocalizedSitePage, PutsTheLanguageFirstOnTheMakersSite) {
    const UpdateSettings settings;  // vorblen.app, www.vorblen.app, download.vorblen.app
    struct Case {
        const char* page;
        const char* lang;
        const char* expected;
    };
    // The rows cover, in turn, a replaced language segment, the www host reduced to the bare one
    // with the query kept, a language without pages falling back to English, and a root path that
    // gains the language without a trailing slash. The download host and a foreign host come back
    // unchanged.
    const Case cases[] = {
        {"https://vorblen.app/en/download", "zh", "https://vorblen.app/zh/download"},
        {"https://www.vorblen.app/zh/download?x=1", "en", "https://vorblen.app/en/download?x=1"},
        {"https://vorblen.app/download", "de", "https://vorblen.app/en/download"},
        {"https://vorblen.app/", "zh", "https://vorblen.app/zh"},
        {"https://download.vorblen.app/en/file", "zh", "https://download.vorblen.app/en/file"},
        {"https://example.org/en/download", "zh", "https://example.org/en/download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(
            localizedSitePage(QUrl(QString::fromLatin1(c.page)), QString::fromLatin1(c.lang), settings).toString(),
            QString::fromLatin1(c.expected));
    }
}

TEST(UpdateProblemOf, ClassifiesEachKindOfFailure) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        UpdateProblem problem;
    };
    // Each failure is held as an exception_ptr, so its static type is gone and the classifier must
    // tell the kinds apart by what was thrown. The plain runtime_error matches none of the
    // specific kinds and lands in other.
    const Case cases[] = {
        {"unavailable", std::make_exception_ptr(UpdateUnavailable(404)), UpdateProblem::unavailable},
        {"format", std::make_exception_ptr(UpdateFormatException(QStringLiteral("sha256"))), UpdateProblem::invalid},
        {"socket", std::make_exception_ptr(SocketError(QStringLiteral("refused"))), UpdateProblem::offline},
        {"tls", std::make_exception_ptr(TlsError(QStringLiteral("bad certificate"))), UpdateProblem::offline},
        {"protocol", std::make_exception_ptr(HttpProtocolError(QStringLiteral("closed"))), UpdateProblem::offline},
        {"time-out", std::make_exception_ptr(TimeoutError(QStringLiteral("update check"))), UpdateProblem::offline},
        {"file", std::make_exception_ptr(std::runtime_error("disk full")), UpdateProblem::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyUpdateFailure(c.failure), c.problem);
    }
}

// A controller whose service points at a closed loopback port: a check fails quickly, offline.
struct ScreenFixture {
    QTemporaryDir dir;
    std::vector<QUrl> opened;
    // Declared last because make() reads dir and its callback captures this to reach opened.
    // Members are destroyed in reverse, so the fixture lets go of its controller before the folder
    // and the list disappear. The captured pointer also means a fixture must stay where it was
    // built.
    std::shared_ptr<UpdateController> controller = make();

    static int closedPort() {
        QTcpServer server;
        // Port 0 lets the system pick a free port; the server closes when the function returns,
        // leaving a number that nothing listens on.
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }
    std::shared_ptr<UpdateController> make() {
        UpdateSettings settings;
        settings.downloadHost = settings.manifestHost = QStringLiteral("localhost");
        settings.manifestPort = closedPort();
        UpdatePaths paths;
        paths.updateFolder = dir.filePath(QStringLiteral("update"));
        auto service = std::make_shared<UpdateService>(settings, AppVersion({0, 2, 38}, 40), paths);
        return std::make_shared<UpdateController>(
            service, [path = dir.filePath(QStringLiteral("update.json"))] { return path; },
            [this](const QUrl& url) {
                // Pages are recorded instead of being opened in a browser, and the download page
                // test reads them from here.
                opened.push_back(url);
                return true;
            },
            nullptr, UpdateQuit{});
    }
    // Builds a state with a complete offer, 0.3.0 over 0.2.38, for whatever stage is asked.
    // Progress and problem keep their defaults, so a test that needs them sets them on the
    // returned copy.
    UpdateState offering(UpdateStage stage) const {
        UpdateState state;
        state.stage = stage;
        UpdateCheck check;
        check.current = AppVersion({0, 2, 38}, 40);
        check.manifest.version = AppVersion({0, 3, 0}, 0);
        check.manifest.notesEn = QStringLiteral("English notes");
        check.manifest.notesZh = QStringLiteral("中文说明");
        // Both the www host and the English segment differ from what the page test expects for
        // Chinese, so an address passed on unrewritten would show.
        check.manifest.page = QUrl(QStringLiteral("https://www.vorblen.app/en/download"));
        UpdatePackage package{QStringLiteral("full"), QUrl(QStringLiteral("https://download.vorblen.app/p.zip")),
                              1073741823, QString(64, QLatin1Char('a'))};
        check.manifest.packages = {package};
        check.package = package;
        state.result = check;
        return state;
    }
};

template <typename T>
T* child(QWidget* root, const char* key) {
    // Searches the whole subtree and gives null when either the name or the widget type does not
    // match, so the keys used below must equal the object names the dialog sets.
    return root->findChild<T*>(QString::fromLatin1(key));
}

const AppLocale kEnglish(QStringLiteral("en"));

// What the root does when the language changes.
void changeLanguage(QWidget* window, const AppLocale& locale) {
    switchLanguage(window, locale);
}

TEST(UpdatePill, ShowsTheStageAndItsProgress) {
    ScreenFixture f;
    QWidget window;
    setLocalizationScope(&window, kEnglish);
    // The scope has to be set first: without one, of() can return null, and the result is
    // dereferenced here.
    const AppLocalizations& texts = *AppLocalizations::of(&window);
    UpdatePill pill(f.controller.get(), &window);
    EXPECT_EQ(pill.objectName(), "update-pill");
    EXPECT_EQ(pill.toolTip(), texts.updateTooltip());
    struct Case {
        const char* name;
        UpdateState state;
        QString label;
        bool spinner;
        bool highlighted;
    };
    UpdateState checking;
    checking.stage = UpdateStage::checking;
    UpdateState third = f.offering(UpdateStage::downloading);
    third.received = 1;
    third.total = 3;
    // Received and total stay at their defaults, which is the moment after a download starts and
    // before its size is known; the label must then read 0%.
    UpdateState noTotal = f.offering(UpdateStage::downloading);
    // The labels are written out rather than taken from the table, which pins the English wording
    // too. Idle, available, ready and installing share one label, so only the highlight flag
    // separates the waiting stages from the others.
    const Case cases[] = {
        {"idle", UpdateState{}, QStringLiteral("Update"), false, false},
        {"checking", checking, QStringLiteral("Checking…"), true, false},
        {"available", f.offering(UpdateStage::available), QStringLiteral("Update"), false, true},
        {"a third downloaded", third, QStringLiteral("Update 33%"), false, false},
        {"no total yet", noTotal, QStringLiteral("Update 0%"), false, false},
        {"ready", f.offering(UpdateStage::ready), QStringLiteral("Update"), false, true},
        {"installing", f.offering(UpdateStage::installing), QStringLiteral("Update"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pill follows through the controller's change signal, within this call, so its fields
        // can be read on the next line without turning the event loop.
        f.controller->setStateForTesting(c.state);
        EXPECT_EQ(pill.labelText(), c.label);
        EXPECT_EQ(pill.showsSpinner(), c.spinner);
        EXPECT_EQ(pill.isHighlighted(), c.highlighted);
    }
}

struct DialogView {
    QString status;
    QStringList actions;  // visible action keys with their labels
    bool notes;
    bool progress;
    bool ready;
    QString problem;  // shown below the body, empty when hidden
};

// Asks isHidden rather than isVisible because some tests never show the window, and there
// isVisible would be false for every child. isHidden tells only whether the widget itself was
// hidden.
DialogView viewOf(UpdateDialog& dialog) {
    DialogView view;
    view.status = child<QLabel>(&dialog, "update-status")->text();
    // The list follows this fixed order, not the buttons' places on screen, so expected action
    // lists must be written in the same order.
    for (const char* key :
         {"update-open-page", "update-dismiss", "update-download", "update-cancel", "update-install"}) {
        auto* button = child<QPushButton>(&dialog, key);
        if (!button->isHidden()) {
            // A disabled button is still listed, with a mark: while installing, the entry reads
            // "update-install=Restart and update (off)".
            view.actions.append(QString::fromLatin1(key) + QLatin1Char('=') + button->text() +
                                (button->isEnabled() ? QString() : QStringLiteral(" (off)")));
        }
    }
    // True only when the notes and the size are both shown, so a dialog that forgets one of them
    // fails the cases that expect notes.
    view.notes =
        !child<QLabel>(&dialog, "update-notes")->isHidden() && !child<QLabel>(&dialog, "update-size")->isHidden();
    view.progress = !child<QProgressBar>(&dialog, "update-progress")->isHidden();
    view.ready = !child<QLabel>(&dialog, "update-ready")->isHidden();
    auto* problem = child<QLabel>(&dialog, "update-problem");
    // A hidden label may still hold the text of an earlier state, so its text counts only while it
    // is shown.
    view.problem = problem->isHidden() ? QString() : problem->text();
    return view;
}

TEST(UpdateDialog, OffersWhatEachStageAllows) {
    ScreenFixture f;
    QWidget window;
    setLocalizationScope(&window, kEnglish);
    const AppLocalizations& texts = *AppLocalizations::of(&window);
    UpdateDialog dialog(f.controller.get(), &window);
    EXPECT_EQ(dialog.objectName(), "update-dialog");
    const QString offer = QStringLiteral("Version 0.3.0 is available (current: 0.2.38).");

    UpdateState checking;
    checking.stage = UpdateStage::checking;
    UpdateState upToDate;
    upToDate.stage = UpdateStage::upToDate;
    UpdateState offline;
    offline.stage = UpdateStage::failed;
    offline.problem = UpdateProblem::offline;
    UpdateState downloading = f.offering(UpdateStage::downloading);
    downloading.received = 1;
    downloading.total = 1073741823;
    UpdateState notWritable = f.offering(UpdateStage::ready);
    notWritable.problem = UpdateProblem::notWritable;
    // Unlike the offline state above, this failure keeps the offer it came from. The expected
    // buttons differ accordingly: here the download page can be opened, while the offline case
    // offers nothing but closing.
    UpdateState failedWithResult = f.offering(UpdateStage::failed);
    failedWithResult.problem = UpdateProblem::invalid;

    struct Case {
        const char* name;
        UpdateState state;
        QString status;
        QStringList actions;
        bool notes;
        bool progress;
        bool ready;
        QString problem;
    };
    const Case cases[] = {
        {"checking", checking, texts.updateChecking(), {"update-dismiss=Close"}, false, false, false, {}},
        {"up to date",
         upToDate,
         QStringLiteral("You are on the latest version (0.2.38)."),
         {"update-dismiss=Close"},
         false,
         false,
         false,
         {}},
        {"offline", offline, texts.updateOffline(), {"update-dismiss=Close"}, false, false, false, {}},
        {"available",
         f.offering(UpdateStage::available),
         offer,
         {"update-dismiss=Later", "update-download=Download update"},
         true,
         false,
         false,
         {}},
        {"downloading", downloading, offer, {"update-dismiss=Close", "update-cancel=Cancel"}, true, true, false, {}},
        {"ready",
         f.offering(UpdateStage::ready),
         offer,
         {"update-dismiss=Later", "update-install=Restart and update"},
         true,
         false,
         true,
         {}},
        {"installing",
         f.offering(UpdateStage::installing),
         offer,
         {"update-dismiss=Close", "update-install=Restart and update (off)"},
         true,
         false,
         false,
         {}},
        {"not writable",
         notWritable,
         offer,
         {"update-open-page=Open download page", "update-dismiss=Later", "update-install=Restart and update"},
         true,
         false,
         true,
         texts.updateNotWritable()},
        {"failed after an offer",
         failedWithResult,
         texts.updateInvalid(),
         {"update-open-page=Open download page", "update-dismiss=Close"},
         false,
         false,
         false,
         {}},
    };
    // One dialog passes through the whole table, so each case after the first also checks that
    // widgets shown for the previous stage are put away again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.controller->setStateForTesting(c.state);
        const DialogView view = viewOf(dialog);
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.actions, c.actions);
        EXPECT_EQ(view.notes, c.notes);
        EXPECT_EQ(view.progress, c.progress);
        EXPECT_EQ(view.ready, c.ready);
        EXPECT_EQ(view.problem, c.problem);
    }
    // Returns to the download for the texts that viewOf does not read. The single received byte
    // rounds up to 1 MB and 1073741823 bytes to 1024 MB, by the same rounding as in the size test.
    f.controller->setStateForTesting(downloading);
    EXPECT_EQ(child<QLabel>(&dialog, "update-progress-text")->text(), "1 MB / 1024 MB");
    EXPECT_EQ(child<QLabel>(&dialog, "update-size")->text(), "Package size: 1024 MB");
    EXPECT_EQ(child<QLabel>(&dialog, "update-notes")->text(), "English notes");
}

TEST(UpdateDialog, OpensTheDownloadPageInTheInterfaceLanguage) {
    struct Case {
        const char* name;
        AppLocale locale;
        QString notes;
        const char* page;
    };
    // Both Chinese scripts share the zh notes and the zh page, since the offer carries notes in
    // two languages only; German gets the English ones.
    const Case cases[] = {
        {"Simplified Chinese", AppLocale(QStringLiteral("zh")), QStringLiteral("中文说明"),
         "https://vorblen.app/zh/download"},
        {"Traditional Chinese", AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")), QStringLiteral("中文说明"),
         "https://vorblen.app/zh/download"},
        {"German", AppLocale(QStringLiteral("de")), QStringLiteral("English notes"), "https://vorblen.app/en/download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps its list of opened pages to this case's single
        // click.
        ScreenFixture f;
        QWidget window;
        setLocalizationScope(&window, c.locale);
        UpdateDialog dialog(f.controller.get(), &window);
        UpdateState notWritable = f.offering(UpdateStage::ready);
        // This problem is what brings up the page button for a ready update, as the stage table
        // above expects.
        notWritable.problem = UpdateProblem::notWritable;
        f.controller->setStateForTesting(notWritable);
        EXPECT_EQ(child<QLabel>(&dialog, "update-notes")->text(), c.notes);
        child<QPushButton>(&dialog, "update-open-page")->click();
        // Stops here on a wrong count, because the next line reads the first element.
        ASSERT_EQ(f.opened.size(), 1u);
        EXPECT_EQ(f.opened[0].toString(), QString::fromLatin1(c.page));
    }
}

TEST(UpdateDialog, WeeklySwitchShowsAndStoresTheChoice) {
    ScreenFixture f;
    QWidget window;
    setLocalizationScope(&window, kEnglish);
    UpdateDialog dialog(f.controller.get(), &window);
    auto* toggle = child<QCheckBox>(&dialog, "update-auto");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(f.controller->state().autoCheck);
    // The same path that make() hands to the controller. It is read right after the click, without
    // turning the event loop, so the choice must be on disk by the time the click returns.
    QFile file(f.dir.filePath(QStringLiteral("update.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(nlohmann::ordered_json::parse(file.readAll().toStdString()).at("auto"), true);
}

TEST(UpdateDialog, OpeningItChecksAgainUnlessAnUpdateIsOffered) {
    ScreenFixture f;
    QWidget window;
    window.resize(800, 600);
    setLocalizationScope(&window, kEnglish);
    setMotionScope(&window, true);  // as the root does: dialogs open at once
    window.show();
    UpdatePill pill(f.controller.get(), &window);
    pill.click();
    // The stage has changed before the event loop turns, so the check begins within the click
    // itself.
    EXPECT_EQ(f.controller->state().stage, UpdateStage::checking);
    auto* dialog = window.findChild<UpdateDialog*>(QStringLiteral("update-dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // The closed port refuses the connection, which ends the check as failed and offline without
    // any network.
    EXPECT_TRUE(spinUntil([&] { return f.controller->state().stage == UpdateStage::failed; }));
    EXPECT_EQ(f.controller->state().problem, UpdateProblem::offline);

    child<QPushButton>(dialog, "update-dismiss")->click();
    // Waits until the first dialog is really gone; otherwise the lookup after the second opening
    // could find the old one.
    EXPECT_TRUE(spinUntil([&] { return !window.findChild<UpdateDialog*>(QStringLiteral("update-dialog")); }));

    f.controller->setStateForTesting(f.offering(UpdateStage::available));
    // With an offer already there, opening must leave the stage alone; a new check would show as
    // checking on the next line. The task is kept so that the end of the test can wait for it.
    auto shown = openUpdateDialog(&window, f.controller.get());
    EXPECT_EQ(f.controller->state().stage, UpdateStage::available);
    dialog = window.findChild<UpdateDialog*>(QStringLiteral("update-dialog"));
    ASSERT_NE(dialog, nullptr);
    child<QPushButton>(dialog, "update-dismiss")->click();
    test::runTask(std::move(shown));
}

TEST(UpdateDialog, ShowsCentredAndAClickBesideItOrEscapeDismissesIt) {
    const char* const ways[] = {"a click beside it", "escape"};
    // Each way gets its own fixture, window and dialog, because the first dismissal uses the
    // dialog up.
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        ScreenFixture f;
        QWidget window;
        window.resize(800, 600);
        setLocalizationScope(&window, kEnglish);
        setMotionScope(&window, true);
        window.show();
        f.controller->setStateForTesting(f.offering(UpdateStage::available));  // no check to wait for
        auto shown = openUpdateDialog(&window, f.controller.get());
        auto* dialog = window.findChild<UpdateDialog*>(QStringLiteral("update-dialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        // The dialog's parent covers the whole window and takes the presses and keys that decide
        // about dismissal, so the events below are sent to it.
        QWidget* barrier = dialog->parentWidget();
        EXPECT_EQ(barrier->geometry(), window.rect());
        EXPECT_EQ(dialog->width(), UpdateDialog::kWidth);
        EXPECT_EQ(dialog->x(), (window.width() - UpdateDialog::kWidth) / 2);

        // A press on the dialog itself keeps it.
        const QPoint inside = dialog->geometry().center();
        // geometry() is in the parent's coordinates, so this point suits an event delivered to the
        // barrier without conversion.
        QMouseEvent onDialog(QEvent::MouseButtonPress, inside, barrier->mapToGlobal(inside), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(barrier, &onDialog);
        // Leaves time for a dismissal that would only take effect in the event loop, so that the
        // check below does not pass too early.
        test::spinFor(20ms);
        ASSERT_NE(window.findChild<UpdateDialog*>(QStringLiteral("update-dialog")), nullptr);

        // Compares the characters; == on the two plain pointers would compare addresses.
        if (QLatin1String(way) == QLatin1String("escape")) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(barrier, &escape);
        } else {
            // Close to the window's corner and so outside the centred dialog.
            const QPoint beside(4, 4);
            QMouseEvent press(QEvent::MouseButtonPress, beside, barrier->mapToGlobal(beside), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(barrier, &press);
        }
        // The task returned on opening has to finish once the dialog is dismissed; the widget's
        // removal is awaited separately on the next line.
        test::runTask(std::move(shown));
        EXPECT_TRUE(spinUntil([&] { return !window.findChild<UpdateDialog*>(QStringLiteral("update-dialog")); }));
        EXPECT_EQ(f.controller->state().stage, UpdateStage::available);  // dismissing is not declining
    }
}

TEST(UpdateScreens, ALanguageChangeWhileShownRendersThemInTheNewLanguage) {
    ScreenFixture f;
    // Looked up directly instead of through the window, so the expected words do not depend on the
    // switch being tested.
    const AppLocalizations& chinese = lookupAppLocalizations(AppLocale(QStringLiteral("zh")));
    QWidget window;
    window.resize(800, 600);
    setLocalizationScope(&window, kEnglish);
    setMotionScope(&window, true);  // as the root does: dialogs open at once
    window.show();
    // Allocated with the window as parent, which deletes it.
    auto* pill = new UpdatePill(f.controller.get(), &window);
    pill->show();
    f.controller->setStateForTesting(f.offering(UpdateStage::available));
    auto shown = openUpdateDialog(&window, f.controller.get());
    auto* dialog = window.findChild<UpdateDialog*>(QStringLiteral("update-dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(pill->labelText(), "Update");
    EXPECT_EQ(child<QLabel>(dialog, "update-notes")->text(), "English notes");

    // No state is set around this call, so new words can come only from the widgets' own handling
    // of the language change.
    changeLanguage(&window, AppLocale(QStringLiteral("zh")));
    EXPECT_EQ(pill->labelText(), chinese.updateLabel());
    EXPECT_EQ(pill->toolTip(), chinese.updateTooltip());
    DialogView view = viewOf(*dialog);
    EXPECT_EQ(view.status, chinese.updateAvailable(QStringLiteral("0.3.0"), QStringLiteral("0.2.38")));
    EXPECT_EQ(view.actions,
              QStringList({"update-dismiss=" + chinese.updateLater(), "update-download=" + chinese.updateDownload()}));
    EXPECT_EQ(child<QCheckBox>(dialog, "update-auto")->text(), chinese.updateAuto());
    // The size is still 1024 MB; only the sentence around it is translated.
    EXPECT_EQ(child<QLabel>(dialog, "update-size")->text(), chinese.updateSize(QStringLiteral("1024 MB")));
    EXPECT_EQ(child<QLabel>(dialog, "update-notes")->text(), QStringLiteral("中文说明"));

    // Back to the shipped English table, in the middle of a download.
    UpdateState downloading = f.offering(UpdateStage::downloading);
    downloading.received = 1;
    downloading.total = 3;
    f.controller->setStateForTesting(downloading);
    changeLanguage(&window, kEnglish);
    // 1 of 3 gives 33, and the figure survives the switch because the pill renders again from the
    // controller's current state.
    EXPECT_EQ(pill->labelText(), "Update 33%");
    EXPECT_EQ(pill->toolTip(), "Check for a new version (connects to the internet)");
    view = viewOf(*dialog);
    EXPECT_EQ(view.status, "Version 0.3.0 is available (current: 0.2.38).");
    EXPECT_EQ(view.actions, QStringList({"update-dismiss=Close", "update-cancel=Cancel"}));
    EXPECT_EQ(child<QLabel>(dialog, "update-notes")->text(), "English notes");
    // The dialog must be dismissed before the wait below, since its task ends with it.
    child<QPushButton>(dialog, "update-dismiss")->click();
    test::runTask(std::move(shown));
}

TEST(UpdateStartup, RunsTheStartupCheckOnceWhenThereIsAService) {
    ScreenFixture f;
    QFile prefs(f.dir.filePath(QStringLiteral("update.json")));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    // Automatic checks are on and the last one is dated now, so the start-up has a preference to
    // load but no weekly check to make.
    prefs.write(QByteArray(R"({"auto": true, "last": ")") +
                QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + "\"}");
    // Closing flushes the text, so the controller reads a complete file.
    prefs.close();

    auto* home = new QLabel(QStringLiteral("home"));
    // The layout takes over the label, which had no parent until now; the wrapper then owns and
    // deletes it.
    UpdateStartup startup(home, f.controller.get());
    EXPECT_EQ(home->parentWidget(), &startup);
    EXPECT_FALSE(f.controller->state().autoCheck);  // not inside the build
    // The start-up is queued with a zero timer and runs only once the event loop turns, so the
    // loaded preference shows up here and not before.
    EXPECT_TRUE(spinUntil([&] { return f.controller->state().autoCheck; }));
    EXPECT_EQ(f.controller->state().stage, UpdateStage::idle);  // checked recently: no check

    // A packaged install: no service, no start-up work.
    UpdateController packaged(nullptr, [path = prefs.fileName()] { return path; }, {}, {}, {});
    UpdateStartup none(new QLabel, &packaged);
    // An absence cannot be waited for, so the loop gets a fixed time in which a queued start-up
    // would have run.
    test::spinFor(100ms);
    EXPECT_FALSE(packaged.state().autoCheck);
}

}  // namespace
}  // namespace vorblen
