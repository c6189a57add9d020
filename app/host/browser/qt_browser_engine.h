// A browser tab's engine on Qt WebEngine: a QWebEngineView over a page that lets a page go only to
// http and https addresses and "about:blank", in one persistent profile per data folder (made
// 0700). No page gets a web channel or any object of ours, and nothing accepts a download, a new
// window or a permission request. The page's text is read in a script world of its own, which the
// page's scripts cannot reach or change. Main thread only; needs a QApplication.
#pragma once

#include <QPointer>
#include <map>

#include "app/core/async/completer.h"
#include "app/host/browser/browser_engine.h"

class QWebEnginePage;
class QWebEngineView;

namespace vorblen {

class QtBrowserEngine final : public BrowserEngine {
public:
    explicit QtBrowserEngine(std::optional<QString> dataDirectory);
    ~QtBrowserEngine() override;

    QCoro::Task<> load(QUrl url) override;
    QCoro::Task<> back() override;
    QCoro::Task<> forward() override;
    QCoro::Task<> reload() override;
    QCoro::Task<> setVisible(bool visible) override;
    QWidget* view() override;
    QCoro::Task<QString> pageText() override;
    QCoro::Task<> dispose() override;

    // The page, for tests and the benchmark; none once disposed.
    QWebEnginePage* pageForTesting() const;

private:
    void end();
    void historyChanged();

    QPointer<QWebEngineView> m_view;
    QPointer<QWebEnginePage> m_page;
    std::map<int, Completer<QString>> m_reads;  // by number, until answered
    int m_readCount = 0;
};

}  // namespace vorblen
