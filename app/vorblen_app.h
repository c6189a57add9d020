// The entry of the application code and the root of its interface.
//
// appMain runs once per process, on the program's event loop, after the program has made the
// application object and its window: it registers the licence texts, reads "--msix" and
// "--autostart" (whole arguments only), binds the native library (a failure propagates: the
// interface is not started), loads the interface preferences, and hands the root, VorblenApp,
// to the host with its dependency scope.
//
// VorblenApp owns that scope and every screen: the theme and language of the current
// preferences (changed at once, without animation), the close handler round everything, the
// security gate round the navigator, the caption buttons pinned top right, the host shell as the
// navigator's home. Main thread.
#pragma once

#include <QCoroTask>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/core/app_prefs.h"

namespace vorblen {

class AppScope;
struct NavigatorKey;

// The program's side of the start: it takes the root as its window's only content.
class AppHost {
public:
    virtual ~AppHost() = default;
    virtual void setRoot(QWidget* root) = 0;
};

// `adjust`, when given, puts a test's stand-ins into the program's scope before its services are
// installed (an override must come before the first read of its provider).
QCoro::Task<> appMain(QStringList args, AppHost& host, std::function<void(AppScope&)> adjust = {});

// Whether a login item of the platform launched the process; nothing here does.
QCoro::Task<bool> macLaunchedAtLogin();

class VorblenApp : public QWidget {
    Q_OBJECT
public:
    explicit VorblenApp(std::unique_ptr<AppScope> scope, QWidget* parent = nullptr);
    // The screens go before the scope whose objects they use.
    ~VorblenApp() override;

    AppScope& scope() const { return *m_scope; }
    QWidget* navigator() const;
    const std::shared_ptr<NavigatorKey>& navigatorKey() const { return m_navigatorKey; }
    // The locale the interface shows now: the chosen language, or the system's resolved.
    const AppLocale& locale() const { return m_locale; }

    // The system's preferred locales, most preferred first.
    static QList<AppLocale> systemLocales();

private:
    void render();

    std::unique_ptr<AppScope> m_scope;
    std::shared_ptr<NavigatorKey> m_navigatorKey;
    QWidget* m_content = nullptr;
    AppLocale m_locale;
    bool m_rendered = false;
};

}  // namespace vorblen
