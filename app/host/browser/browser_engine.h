// The side pane's web pages: the engine interface a browser tab drives, what a typed address
// becomes, the check that the page engine is installed, and the text of the page as the model
// reads it. The engine here is Qt WebEngine (`QtBrowserEngine`): its helper program must be
// installed, else creating an engine fails with `WebEngineMissing`. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/core/app_scope.h"
#include "app/core/errors.h"

class QWidget;

namespace vorblen {

// The page engine's helper program is missing: no tab can show a page.
class WebEngineMissing : public AppError {
public:
    WebEngineMissing() : AppError(QString(), QStringLiteral("Qt WebEngine is not installed")) {}
};

// One tab's page engine. The tab's owner sets the callbacks; they arrive on the main loop.
class BrowserEngine {
public:
    virtual ~BrowserEngine() = default;

    std::function<void(const QString& url)> onUrl;
    std::function<void(const QString& title)> onTitle;
    std::function<void(bool canGoBack, bool canGoForward)> onHistory;
    std::function<void(bool loading)> onLoading;
    std::function<void(const QString& error)> onError;

    virtual QCoro::Task<> load(QUrl url) = 0;
    virtual QCoro::Task<> back() = 0;
    virtual QCoro::Task<> forward() = 0;
    virtual QCoro::Task<> reload() = 0;
    // The pane hides the view while another page or dialog covers it.
    virtual QCoro::Task<> setVisible(bool visible) = 0;
    // The widget that shows the page; the pane places it. None once disposed.
    virtual QWidget* view() = 0;
    // The page's visible text as the model reads it (pageTextOf); fails when the script cannot
    // run or the engine is disposed meanwhile.
    virtual QCoro::Task<QString> pageText() = 0;
    // Ends the page and its view; later calls change nothing.
    virtual QCoro::Task<> dispose() = 0;
};

using BrowserEngineFactory = std::function<std::unique_ptr<BrowserEngine>(std::optional<QString> dataDirectory)>;

// The page's text is cut to this many characters.
inline constexpr qsizetype kPageTextLimit = 12'000;

// The script a page's text is read with (in a world of its own, where page scripts cannot reach).
QString pageTextScript();
// The script's JSON result as text: a quoted result decoded (left as it came when it does not
// decode), then cut to kPageTextLimit without splitting a surrogate pair.
QString pageTextOf(const QString& result);
// The characters between the first and the last one, with the JSON escapes decoded; none when a
// \u escape is not four hexadecimal digits.
std::optional<QString> _decodeJsonString(const QString& quoted);

// What a typed text opens: an http or https address, or none.
std::optional<QUrl> browserUrl(const QString& typed);
// A navigation the page starts may go on: http and https addresses, and exactly "about:blank".
bool browserNavigationAllowed(const QUrl& url);

// The engine's helper program: QTWEBENGINEPROCESS_PATH, else QtWebEngineProcess in Qt's libexec
// folder. True when it is an executable file, false when not, none when that cannot be told.
std::optional<bool> webEngineInstalled();

// The engine's profile folder ("browser" in the host folder), or none when there is none.
extern const Provider<std::optional<QString>> browserDataDirectoryProvider;
// Fails with WebEngineMissing when webEngineInstalled answers false; else a QtBrowserEngine.
extern const Provider<BrowserEngineFactory> browserEngineFactoryProvider;

}  // namespace vorblen
