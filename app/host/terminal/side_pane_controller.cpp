/*
 * Keeps the side pane's terminal sessions and browser tabs and runs code blocks in a terminal. A
 * change to the pane copies the current state, edits the copy and hands it to setState; changes
 * inside a session or tab, which are shared objects, are announced by raising the revision.
 * Terminal data goes from the emulator's callbacks to the backend and from the backend's listener
 * back to the emulator. Browser tabs get their engine on the first navigation, and its events
 * return through a weak reference. Failed starts and page loads end up as text or flags in the
 * session or tab.
 */
#include "app/host/terminal/side_pane_controller.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "app/host/terminal/code_block_run.h"

namespace vorblen {

namespace {

// A new file of ours only: a link planted at the path is replaced, never followed.
void writeRunScript(const QString& path, const QByteArray& bytes) {
    const QByteArray name = QFile::encodeName(path);
    // Nothing at the path is the usual case and no error; unlink removes a link itself, not its
    // target.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        throw FileSystemError(QStringLiteral("Cannot write the run script"), path);
    }
    // O_EXCL makes the open fail if something appeared at the path after the unlink. Mode 0600
    // keeps the script to our user.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileSystemError(QStringLiteral("Cannot write the run script"), path);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (put < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too, as the loop could otherwise go on forever.
        // The partial file is removed, so no half script is left to be run.
        if (put <= 0) {
            ::close(fd);
            ::unlink(name.constData());
            throw FileSystemError(QStringLiteral("Cannot write the run script"), path);
        }
        written += put;
    }
    // Some file systems report a failed write only at close, so the script counts as written only
    // after this.
    if (::close(fd) != 0) {
        ::unlink(name.constData());
        throw FileSystemError(QStringLiteral("Cannot write the run script"), path);
    }
}

// Cuts the end only; leading spaces can be indentation that matters to the code.
QString withoutTrailingSpace(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    text.truncate(end);
    return text;
}

}  // namespace

TerminalSession::TerminalSession(int id, QString title, ShellKind shell)
    : m_id(id), m_title(std::move(title)), m_shell(shell), m_screen(std::make_unique<TerminalEmulator>()) {}

TerminalSession::~TerminalSession() {
    dispose();
}

// Text for a session without a running shell is dropped, not kept for a restart.
void TerminalSession::write(const QString& text) {
    if (running() && !text.isEmpty()) m_backend->write(text.toUtf8());
}

// Ends the shell but keeps the backend object and the screen. A repeated call is harmless with
// PtyProcess, whose kill() acts only once.
void TerminalSession::dispose() {
    if (!m_backend) return;
    m_backend->kill();
    // With empty listeners the exit of a disposed shell is not reported, so no exit line appears
    // on a screen that restart() already uses again.
    m_backend->listen({}, {});
}

// Connects a backend and the screen in both directions. The assignment destroys the former
// backend, so restart() disposes of it first.
void TerminalSession::attach(std::unique_ptr<TerminalBackend> backend, std::function<void(int)> onExit) {
    m_backend = std::move(backend);
    // Cleared before the callbacks are set, so an old exit code does not count against the new
    // shell.
    m_exitCode.reset();
    TerminalBackend* attached = m_backend.get();
    // Typing and resizing reach only this backend, and only while it runs.
    m_screen->setInputCallback([this, attached](const QByteArray& bytes) {
        if (running() && m_backend.get() == attached) attached->write(bytes);
    });
    m_screen->setResizeCallback([this, attached](int columns, int rows) {
        if (running() && m_backend.get() == attached) attached->resize(columns, rows);
    });
    attached->listen([this](const QByteArray& chunk) { m_screen->feed(chunk); },
                     [this, attached, onExit = std::move(onExit)](int code) {
                         if (m_backend.get() != attached) return;  // a replaced shell's late report
                         m_exitCode = code;
                         onExit(code);
                     });
}

// Marks the session as ended with -1 and shows the text in red, so a shell that could not start
// still has a tab telling why.
void TerminalSession::fail(const QString& text) {
    m_exitCode = -1;
    m_screen->feed(QStringLiteral("\x1b[31m") + text + QStringLiteral("\x1b[0m\r\n"));
}

std::shared_ptr<TerminalSession> SidePaneState::activeSession() const {
    if (sessions.isEmpty()) return nullptr;
    // The stored index is not checked by select(), so it is clamped on use: 5 with three sessions
    // gives the last one, index 2.
    return sessions[std::clamp<qsizetype>(active, 0, sessions.size() - 1)];
}

std::shared_ptr<BrowserTab> SidePaneState::activeBrowserTab() const {
    if (browserTabs.isEmpty()) return nullptr;
    return browserTabs[std::clamp<qsizetype>(activeBrowser, 0, browserTabs.size() - 1)];
}

void BrowserTab::dispose() {
    if (!engine) return;
    // Taken out of the tab before its disposal begins, so a second call finds no engine and
    // returns.
    const std::shared_ptr<BrowserEngine> ending = std::move(engine);
    engine.reset();
    detach(ending->dispose(), QStringLiteral("closing a browser tab"));
}

SidePaneController::SidePaneController(TerminalBackendFactory factory, BrowserEngineFactory browserFactory,
                                       std::optional<QString> browserData, QObject* parent)
    : Notifier(SidePaneState{}, parent),
      m_factory(std::move(factory)),
      m_browserFactory(std::move(browserFactory)),
      m_browserData(std::move(browserData)) {
    // Removes old run scripts at the start, before run() can write new ones.
    cleanRunScripts();
}

// Sessions and tabs are shared and may outlive the controller in other hands, so they are ended
// here explicitly instead of relying on the last reference.
SidePaneController::~SidePaneController() {
    for (const auto& session : std::as_const(m_own)) session->dispose();
    m_own.clear();
    for (const auto& tab : std::as_const(m_ownTabs)) tab->dispose();
    m_ownTabs.clear();
}

// Opens the pane first and then fills it if it is empty, so a shown terminal or browser pane has
// at least one entry.
void SidePaneController::show(SidePane pane) {
    SidePaneState next = state();
    next.open = pane;
    setState(std::move(next));
    if (pane == SidePane::terminal && state().sessions.isEmpty()) newTerminal();
    if (pane == SidePane::browser && state().browserTabs.isEmpty()) newBrowserTab();
}

void SidePaneController::toggle(SidePane pane) {
    if (state().open == pane) {
        close();
    } else {
        show(pane);
    }
}

void SidePaneController::close() {
    SidePaneState next = state();
    next.open.reset();
    setState(std::move(next));
}

std::shared_ptr<TerminalSession> SidePaneController::newTerminal() {
    const int number = m_nextTerminal++;  // never reused
    const ShellKind shell = defaultShell().kind;
    // The first has the plain shell title; the second gets " 2" appended, and so on.
    const QString title =
        number == 1 ? shellTitle(shell) : shellTitle(shell) + QLatin1Char(' ') + QString::number(number);
    auto session = std::make_shared<TerminalSession>(number, title, shell);
    // Started before it joins the state, so observers never see it without a backend or an error
    // text. A failed start is listed as well.
    start(*session);
    m_own.append(session);
    SidePaneState next = state();
    next.open = SidePane::terminal;
    // The old size is the index of the entry appended next: with two sessions present the new one
    // is 2.
    next.active = static_cast<int>(next.sessions.size());
    next.sessions.append(session);
    setState(std::move(next));
    return session;
}

// Used for new and restarted sessions alike. Whatever the factory throws, and a null backend too,
// ends in session.fail() and does not reach the caller.
void SidePaneController::start(TerminalSession& session) {
    try {
        std::unique_ptr<TerminalBackend> backend = m_factory(session.screen().columns(), session.screen().rows());
        if (!backend) throw StateError(QStringLiteral("No terminal backend"));
        QPointer<SidePaneController> self = this;
        // A plain pointer, because the session owns the backend and the backend holds this
        // callback; a shared one would close a circle that is never freed. dispose() removes the
        // callback before the session goes.
        TerminalSession* target = &session;
        session.attach(std::move(backend), [self, target](int code) {
            target->screen().feed(QStringLiteral("\r\n\x1b[90m[exited: %1]\x1b[0m\r\n").arg(code));
            // The controller may be gone while someone else still holds the session.
            if (self) self->raiseRevision();
        });
    } catch (const std::exception& error) {
        session.fail(errorText(error));
    }
}

void SidePaneController::closeTerminal(const std::shared_ptr<TerminalSession>& session) {
    if (!session) return;
    session->dispose();
    m_own.removeAll(session);
    SidePaneState next = state();
    const int id = session->id();
    next.sessions.removeIf([id](const std::shared_ptr<TerminalSession>& each) { return each->id() == id; });
    // Closing the last of three with active 2 leaves two sessions and gives 1. With none left the
    // upper bound is held at 0, as clamp needs a range that is not reversed.
    next.active = std::clamp(next.active, 0, std::max(static_cast<int>(next.sessions.size()) - 1, 0));
    if (next.sessions.isEmpty() && next.open == SidePane::terminal) next.open.reset();
    setState(std::move(next));
}

void SidePaneController::select(int index) {
    SidePaneState next = state();
    next.active = index;
    setState(std::move(next));
}

// Keeps the session with its id, title and screen and gives it a new shell, so earlier output
// stays readable above the new prompt.
void SidePaneController::restart(const std::shared_ptr<TerminalSession>& session) {
    if (!session) return;
    session->dispose();
    session->screen().feed(QStringLiteral("\r\n"));
    start(*session);
    SidePaneState next = state();
    // The list and the index are unchanged, so the revision is what marks the new state.
    ++next.revision;
    setState(std::move(next));
}

void SidePaneController::setWidth(double width) {
    SidePaneState next = state();
    next.width = std::clamp(width, kMinWidth, kMaxWidth);
    setState(std::move(next));
}

// Draws a command that ran elsewhere as if it had been typed here. The text goes to the screen
// only; the shell neither sees nor runs it.
void SidePaneController::echo(const QString& command, const QString& output, int exitCode) {
    std::shared_ptr<TerminalSession> target = state().activeSession();
    if (!target) target = newTerminal();
    QString normalised = output;
    // Existing CRLF is reduced first, otherwise it would become CR CR LF: "a\r\nb\n" turns into
    // "a\nb\n" and then "a\r\nb\r\n". The emulator needs the CR to return to the first column.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QString text = QStringLiteral("\r\n\x1b[36m\u25B6 ") + command + QStringLiteral("\x1b[0m\r\n") + normalised;
    if (!normalised.isEmpty() && !normalised.endsWith(QLatin1Char('\n'))) text += QStringLiteral("\r\n");
    text += QStringLiteral("\x1b[90m[exit %1]\x1b[0m\r\n").arg(exitCode);
    target->screen().feed(text);
}

bool SidePaneController::canRun(const QString& language) const {
    // Only the shell's own language: bash does not run a PowerShell block, nothing runs batch.
    const std::shared_ptr<TerminalSession> current = state().activeSession();
    // An ended session does not count, since run() would open a new terminal with the default
    // shell in its place.
    const ShellKind expected = current && current->running() ? current->shell() : defaultShell().kind;
    return isRunnableLanguage(language, expected);
}

// Types a block into the active shell, or into a new one if that has ended. It does not wait for
// the command to finish.
QCoro::Task<> SidePaneController::run(QString code, QString language) {
    if (!canRun(language)) throw ArgumentError(QStringLiteral("Not a language of this shell"));
    show(SidePane::terminal);
    std::shared_ptr<TerminalSession> session = state().activeSession();
    if (!session || !session->running()) session = newTerminal();
    const ShellKind shell = session->shell();
    code.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Done before the split, so "ls\n" counts as one line and not as two.
    code = withoutTrailingSpace(std::move(code));
    if (code.trimmed().isEmpty()) co_return;
    const QStringList lines = code.split(QLatin1Char('\n'));
    QString command;
    // A single line is typed as it is. Several lines go through a script, so the shell gets one
    // command and not a series of separately entered lines.
    if (lines.size() == 1) {
        command = lines.front();
    } else {
        const QString folder = prepareRunScriptsFolder();
        // The counter gives each script a name of its own, so a later run does not replace one
        // that a shell may still be reading.
        const QString path = QDir(folder).filePath(runScriptName(++m_runScripts, shell));
        writeRunScript(path, runScriptText(code, shell));
        command = runBlockCommand(path, shell);
    }
    // A carriage return is what the Enter key sends to a terminal.
    session->write(command + QLatin1Char('\r'));
}

// The tab starts without an engine; navigate() creates it when there is an address to load.
std::shared_ptr<BrowserTab> SidePaneController::newBrowserTab(std::optional<QString> address) {
    auto tab = std::make_shared<BrowserTab>();
    tab->id = m_nextBrowserTab++;
    m_ownTabs.append(tab);
    SidePaneState next = state();
    next.open = SidePane::browser;
    next.activeBrowser = static_cast<int>(next.browserTabs.size());
    next.browserTabs.append(tab);
    setState(std::move(next));
    // Started without waiting: the tab is returned at once and its progress shows through the
    // state.
    if (address) detach(navigate(tab, *address), QStringLiteral("opening a browser tab"));
    return tab;
}

void SidePaneController::closeBrowserTab(const std::shared_ptr<BrowserTab>& tab) {
    if (!tab) return;
    tab->dispose();
    m_ownTabs.removeAll(tab);
    SidePaneState next = state();
    const int id = tab->id;
    next.browserTabs.removeIf([id](const std::shared_ptr<BrowserTab>& each) { return each->id == id; });
    next.activeBrowser = std::clamp(next.activeBrowser, 0, std::max(static_cast<int>(next.browserTabs.size()) - 1, 0));
    if (next.browserTabs.isEmpty() && next.open == SidePane::browser) next.open.reset();
    setState(std::move(next));
}

void SidePaneController::selectBrowserTab(int index) {
    SidePaneState next = state();
    next.activeBrowser = index;
    setState(std::move(next));
}

// Gives the active tab only if it has both an engine and an address, so readOpenPage can use the
// engine unchecked.
std::shared_ptr<BrowserTab> SidePaneController::openPage() const {
    std::shared_ptr<BrowserTab> tab = state().activeBrowserTab();
    if (!tab || !tab->engine || tab->url.isEmpty()) return nullptr;
    return tab;
}

// The result says whether the text was an address for a tab, not whether the page loaded: without
// an engine or after a failed load it is still true, and the tab tells what went wrong.
QCoro::Task<bool> SidePaneController::navigate(std::shared_ptr<BrowserTab> tab, QString text) {
    const std::optional<QUrl> address = browserUrl(text);
    if (!address || !tab) co_return false;
    // The controller can be destroyed while the load is awaited, so it is checked again
    // afterwards.
    QPointer<SidePaneController> self = this;
    tab->url = address->toString();
    tab->error.reset();
    if (!tab->engine) {
        if (!m_browserFactory) {
            tab->error = QStringLiteral("No page engine");
            raiseRevision();
            co_return true;
        }
        std::shared_ptr<BrowserEngine> engine;
        try {
            engine = std::shared_ptr<BrowserEngine>(m_browserFactory(m_browserData));
            if (!engine) throw StateError(QStringLiteral("No page engine"));
        } catch (const WebEngineMissing&) {
            // Has a flag of its own, apart from the error text. No engine is stored, so the next
            // navigation tries the factory again.
            tab->webEngineMissing = true;
            raiseRevision();
            co_return true;
        } catch (const std::exception& error) {
            tab->error = errorText(error);
            raiseRevision();
            co_return true;
        }
        tab->webEngineMissing = false;
        tab->engine = engine;
        // The tab by weak reference: a closed tab's late events change nothing.
        const std::weak_ptr<BrowserTab> weak = tab;
        // Used by the engine's callbacks below: apply the change, then raise the revision, or do
        // nothing when the tab or the controller is gone.
        const auto changed = [self, weak](const std::function<void(BrowserTab&)>& change) {
            const std::shared_ptr<BrowserTab> target = weak.lock();
            if (!self || !target) return;
            change(*target);
            self->raiseRevision();
        };
        engine->onUrl = [changed](const QString& url) { changed([&](BrowserTab& t) { t.url = url; }); };
        engine->onTitle = [changed](const QString& title) { changed([&](BrowserTab& t) { t.title = title; }); };
        engine->onHistory = [changed](bool back, bool forward) {
            changed([&](BrowserTab& t) {
                t.canGoBack = back;
                t.canGoForward = forward;
            });
        };
        engine->onLoading = [changed](bool loading) {
            changed([&](BrowserTab& t) {
                t.loading = loading;
                // A new load clears the error of the one before it.
                if (loading) t.error.reset();
            });
        };
        engine->onError = [changed](const QString& error) { changed([&](BrowserTab& t) { t.error = error; }); };
    }
    raiseRevision();
    // Held here through the await, because closing the tab takes the engine out of it in the
    // meantime.
    const std::shared_ptr<BrowserEngine> engine = tab->engine;
    std::optional<QString> failure;
    try {
        auto loading = engine->load(*address);
        co_await std::move(loading);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (failure && self) {
        tab->error = failure;
        self->raiseRevision();
    }
    co_return true;
}

QCoro::Task<std::optional<WebSource>> SidePaneController::readOpenPage() {
    const std::shared_ptr<BrowserTab> tab = openPage();
    if (!tab) co_return std::nullopt;
    // Our own reference again, for a tab closed while the text is being read.
    const std::shared_ptr<BrowserEngine> engine = tab->engine;
    auto reading = engine->pageText();
    const QString text = (co_await std::move(reading)).trimmed();
    // Title and address are taken after the await, so they are those the tab has once the text is
    // there. A blank title is replaced by the address.
    const QString title = tab->title.trimmed();
    co_return WebSource{title.isEmpty() ? tab->url : title, tab->url, text};
}

// Tells observers that something inside a session or tab changed, which the lists of pointers in
// the state do not show by themselves.
void SidePaneController::raiseRevision() {
    SidePaneState next = state();
    ++next.revision;
    setState(std::move(next));
}

}  // namespace vorblen
