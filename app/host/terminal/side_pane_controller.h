// The host window's side pane: which pane shows (terminals or the browser), its width, and every
// terminal session in it. A session pairs a terminal screen model with the shell running behind
// it; the controller starts, restarts and ends shells, prints commands that ran elsewhere into
// the active terminal, and types code blocks into one. Sessions are shared between successive
// states: a change inside one raises `revision` instead of making a new list.
//
// The controller owns every session it made; disposing it kills their shells and stops their
// listeners, so nothing reported later reaches it. Main thread only.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/chat_tool.h"
#include "app/core/notifier.h"
#include "app/host/browser/browser_engine.h"
#include "app/host/terminal/pty_process.h"
#include "app/host/terminal/terminal_backend.h"
#include "app/host/terminal/terminal_emulator.h"
#include "app/host/terminal/terminal_shell.h"

namespace vorblen {

enum class SidePane { terminal, browser };

// A tab of the embedded browser, shared between successive states and changed in place (the
// state's revision tells). It has no engine until its first navigation made one.
struct BrowserTab {
    int id = 0;
    std::shared_ptr<BrowserEngine> engine;
    QString url;  // "" until the first navigation
    QString title;
    bool loading = false;
    bool canGoBack = false;
    bool canGoForward = false;
    std::optional<QString> error;
    bool webEngineMissing = false;  // the page engine is not installed here

    // Disposes the engine, when there is one.
    void dispose();
};

class SidePaneController;

class TerminalSession {
public:
    TerminalSession(int id, QString title, ShellKind shell);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    int id() const { return m_id; }
    const QString& title() const { return m_title; }
    ShellKind shell() const { return m_shell; }
    TerminalEmulator& screen() { return *m_screen; }
    const TerminalEmulator& screen() const { return *m_screen; }
    TerminalBackend* backend() const { return m_backend.get(); }
    // None while the shell runs (or before its first start); -1 when it could not start.
    std::optional<int> exitCode() const { return m_exitCode; }
    bool running() const { return m_backend && !m_exitCode; }

    // Text a program types into the shell; ignored unless running.
    void write(const QString& text);
    // Kills the shell and stops listening to it; the backend and exit code stay as they are.
    void dispose();

private:
    friend class SidePaneController;
    void attach(std::unique_ptr<TerminalBackend> backend, std::function<void(int)> onExit);
    void fail(const QString& text);

    int m_id;
    QString m_title;
    ShellKind m_shell;
    std::unique_ptr<TerminalEmulator> m_screen;
    std::unique_ptr<TerminalBackend> m_backend;
    std::optional<int> m_exitCode;
};

struct SidePaneState {
    std::optional<SidePane> open;                      // none: the side pane is closed
    QList<std::shared_ptr<TerminalSession>> sessions;  // in the order opened
    int active = 0;                                    // stored unclamped; readers clamp
    double width = 520.0;
    int revision = 0;  // raised when a session or tab changed in place
    QList<std::shared_ptr<BrowserTab>> browserTabs;
    int activeBrowser = 0;

    std::shared_ptr<TerminalSession> activeSession() const;
    std::shared_ptr<BrowserTab> activeBrowserTab() const;
};

class SidePaneController : public Notifier<SidePaneState> {
    Q_OBJECT
public:
    static constexpr double kMinWidth = 320.0;
    static constexpr double kMaxWidth = 1400.0;

    // Clears the run-script folder left by an earlier run. Without a browser factory every
    // navigation sets the tab's error.
    explicit SidePaneController(TerminalBackendFactory factory, BrowserEngineFactory browserFactory = {},
                                std::optional<QString> browserData = std::nullopt, QObject* parent = nullptr);
    ~SidePaneController() override;

    void show(SidePane pane);
    void toggle(SidePane pane);
    void close();
    std::shared_ptr<TerminalSession> newTerminal();
    void closeTerminal(const std::shared_ptr<TerminalSession>& session);
    void select(int index);
    void restart(const std::shared_ptr<TerminalSession>& session);
    void setWidth(double width);
    // Prints a command that ran elsewhere, with its output and exit code, into the active
    // terminal (opening one when there is none); nothing reaches the shell.
    void echo(const QString& command, const QString& output, int exitCode);
    // A block of that language runs in the active running session's shell, else in the one a new
    // session would start.
    bool canRun(const QString& language) const;
    // Types the code block into a running terminal; fails before typing anything when its
    // script file cannot be written.
    QCoro::Task<> run(QString code, QString language);

    // A new tab, active, the browser pane shown; navigated to the address when one is given
    // (not awaited).
    std::shared_ptr<BrowserTab> newBrowserTab(std::optional<QString> address = std::nullopt);
    void closeBrowserTab(const std::shared_ptr<BrowserTab>& tab);
    void selectBrowserTab(int index);
    // The active tab when it has an engine and an address, else none.
    std::shared_ptr<BrowserTab> openPage() const;
    // False when the text is no address (the pane says so); true otherwise, also when the engine
    // could not be made or the load failed (the tab shows that).
    QCoro::Task<bool> navigate(std::shared_ptr<BrowserTab> tab, QString text);
    // The open page's title (its address when it has none), address and text; none without one.
    QCoro::Task<std::optional<WebSource>> readOpenPage();

private:
    void start(TerminalSession& session);
    void raiseRevision();

    TerminalBackendFactory m_factory;
    BrowserEngineFactory m_browserFactory;
    std::optional<QString> m_browserData;
    int m_nextTerminal = 1;
    int m_nextBrowserTab = 1;
    QList<std::shared_ptr<BrowserTab>> m_ownTabs;  // every tab made, for the teardown
    int m_runScripts = 0;
    QList<std::shared_ptr<TerminalSession>> m_own;  // every session made, for the teardown
};

inline const Provider<TerminalBackendFactory> terminalBackendFactoryProvider{
    "terminalBackendFactory", [](AppScope&) { return std::make_shared<TerminalBackendFactory>(ptyBackendFactory()); }};
inline const Provider<SidePaneController> sidePaneProvider{"sidePane", [](AppScope& scope) {
                                                               return std::make_shared<SidePaneController>(
                                                                   scope.read(terminalBackendFactoryProvider),
                                                                   scope.read(browserEngineFactoryProvider),
                                                                   scope.read(browserDataDirectoryProvider));
                                                           }};
inline const Provider<bool> sidePaneAvailableProvider{"sidePaneAvailable",
                                                      [](AppScope&) { return std::make_shared<bool>(true); }};
inline const Provider<bool> terminalAvailableProvider{
    "terminalAvailable",
    [](AppScope& scope) { return std::make_shared<bool>(scope.read(sidePaneAvailableProvider) && ptySupported()); }};

}  // namespace vorblen
