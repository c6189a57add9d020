/*
 * Runs one tab's page in Qt WebEngine and passes its signals on to the callbacks the tab's owner
 * has set. The constructor picks the shared profile for the data folder, puts a guarded page into
 * a new view and connects the signals. Commands go straight to the page and return without waiting
 * for the load; progress comes back through the callbacks. Text reads wait in m_reads until the
 * script answers or end() fails them. Both dispose and the destructor go through end(), after
 * which commands do nothing and pageText throws.
 */
#include "app/host/browser/qt_browser_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <map>

namespace vorblen {

namespace {

// Applies the navigation rule whatever the navigation type or frame, and gives no page for a new
// window, so a popup opens nothing.
class GuardedPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return browserNavigationAllowed(url);
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// One profile per folder for the program's life; pages go before it (they are its children's
// children only through their views, so the application's end deletes the profiles last).
QWebEngineProfile* profileFor(const std::optional<QString>& folder) {
    static std::map<QString, QPointer<QWebEngineProfile>> profiles;
    const QString key = folder.value_or(QString());
    // Reusing a live profile keeps two of them off the same folder and the download handler
    // connected once. The QPointer turns null if a profile is deleted, and a new one then takes
    // its place.
    if (const auto found = profiles.find(key); found != profiles.end() && found->second) return found->second;
    QWebEngineProfile* profile = nullptr;
    if (folder) {
        // The folder must exist before its permissions can be set. Only the owner gets access; the
        // execute bit is what lets the owner enter a folder.
        QDir().mkpath(*folder);
        QFile::setPermissions(*folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        profile = new QWebEngineProfile(QStringLiteral("vorblen"), QCoreApplication::instance());
        profile->setPersistentStoragePath(*folder);
        profile->setCachePath(QDir(*folder).filePath(QStringLiteral("cache")));
    } else {
        profile = QWebEngineProfile::defaultProfile();
    }
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    profiles[key] = profile;
    return profile;
}

}  // namespace

QtBrowserEngine::QtBrowserEngine(std::optional<QString> dataDirectory) {
    m_view = new QWebEngineView();
    // The view is the page's parent, so deleting the view deletes the page too; end() relies on
    // this.
    m_page = new GuardedPage(profileFor(dataDirectory), m_view);
    m_view->setPage(m_page);
    QWebEnginePage* page = m_page;
    // Each feature request is denied at once, without asking the user.
    QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                     [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                         page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                     });
    QObject::connect(page, &QWebEnginePage::urlChanged, page, [this](const QUrl& url) {
        if (onUrl) onUrl(url.toString());
        historyChanged();
    });
    QObject::connect(page, &QWebEnginePage::titleChanged, page, [this](const QString& title) {
        if (onTitle) onTitle(title);
    });
    QObject::connect(page, &QWebEnginePage::loadingChanged, page, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus:
                if (onLoading) onLoading(true);
                break;
            case QWebEngineLoadingInfo::LoadSucceededStatus:
            // A stopped load counts as an ordinary end, not an error; the history is reported
            // again because the load may have changed it.
            case QWebEngineLoadingInfo::LoadStoppedStatus:
                if (onLoading) onLoading(false);
                historyChanged();
                break;
            case QWebEngineLoadingInfo::LoadFailedStatus:
                if (onLoading) onLoading(false);
                if (onError) onError(info.errorString());
                break;
        }
    });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                         if (status == QWebEnginePage::NormalTerminationStatus) return;
                         // A renderer that dies in the middle of a load may not report the load's
                         // end, so the loading state is cleared here before the error goes out.
                         if (onLoading) onLoading(false);
                         if (onError) onError(QStringLiteral("The page's renderer ended (exit %1)").arg(code));
                     });
}

QtBrowserEngine::~QtBrowserEngine() {
    // Harmless after dispose: the callbacks and reads are already empty, and deleting a null
    // pointer does nothing.
    end();
}

void QtBrowserEngine::historyChanged() {
    if (!onHistory || !m_page) return;
    QWebEngineHistory* history = m_page->history();
    onHistory(history->canGoBack(), history->canGoForward());
}

QCoro::Task<> QtBrowserEngine::load(QUrl url) {
    // The task finishes once the load is requested; whether it succeeds is told later by onLoading
    // and onError.
    if (m_page) m_page->load(url);
    co_return;
}

QCoro::Task<> QtBrowserEngine::back() {
    if (m_page) m_page->triggerAction(QWebEnginePage::Back);
    co_return;
}

QCoro::Task<> QtBrowserEngine::forward() {
    if (m_page) m_page->triggerAction(QWebEnginePage::Forward);
    co_return;
}

QCoro::Task<> QtBrowserEngine::reload() {
    if (m_page) m_page->triggerAction(QWebEnginePage::Reload);
    co_return;
}

QCoro::Task<> QtBrowserEngine::setVisible(bool visible) {
    if (m_view) m_view->setVisible(visible);
    co_return;
}

QWidget* QtBrowserEngine::view() {
    return m_view.data();
}

QWebEnginePage* QtBrowserEngine::pageForTesting() const {
    return m_page.data();
}

QCoro::Task<QString> QtBrowserEngine::pageText() {
    if (!m_page) throw StateError(QStringLiteral("The page is closed"));
    Completer<QString> read;
    // Each read has its own number, so several can wait at once and each callback removes only its
    // own entry.
    const int number = ++m_readCount;
    m_reads.emplace(number, read);
    // The page never outlives this engine: it is deleted in end(), which settles every read first.
    m_page->runJavaScript(pageTextScript(), QWebEngineScript::ApplicationWorld,
                          [this, number, read](const QVariant& result) mutable {
                              // Removed before it is settled, so that a later end() does not find
                              // a read that already has its answer.
                              m_reads.erase(number);
                              // An invalid value: the script failed, or the page went first.
                              if (!result.isValid()) {
                                  read.completeError(StateError(QStringLiteral("The page's text could not be read")));
                              } else {
                                  read.complete(result.toString());
                              }
                          });
    auto waiting = read.future();
    // Suspends until the script's callback or end() settles the read; a StateError from either is
    // thrown here to the caller.
    const QString result = co_await std::move(waiting);
    // Uses only the local result and no member, since the engine may be gone by the time the read
    // resumes.
    co_return pageTextOf(result);
}

void QtBrowserEngine::end() {
    // The callbacks go first, so nothing below can reach the tab's owner during the teardown.
    onUrl = {};
    onTitle = {};
    onHistory = {};
    onLoading = {};
    onError = {};
    // Moved into a local map because settling a read can resume waiting code that comes back to
    // this engine; the loop must not run over a map that changes under it.
    std::map<int, Completer<QString>> reads = std::move(m_reads);
    m_reads.clear();
    for (auto& [number, read] : reads) read.completeError(StateError(QStringLiteral("The tab was closed")));
    // The connected lambdas hold this, so they are cut off before the deletion below can make the
    // page emit anything.
    if (m_page) QObject::disconnect(m_page, nullptr, nullptr, nullptr);
    // The page is the view's child and goes with it; deleted on its own first, the view would
    // still call into it.
    if (m_view) {
        delete m_view.data();
    } else {
        // With the view already gone, the page normally went with it and this deletes null.
        delete m_page.data();
    }
}

QCoro::Task<> QtBrowserEngine::dispose() {
    end();
    co_return;
}

}  // namespace vorblen
