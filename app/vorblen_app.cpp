/*
 * Builds the widget tree of the interface and keeps its theme and language in step with the
 * preferences and the desktop. The constructor links the security pages, renders once, then stacks
 * navigator, gate and caption buttons inside the close handler. From then on a change in either
 * the preferences or the system appearance calls render again, which compares with what is shown
 * and applies only the differences. The screens read their services from the scope, so they must
 * be destroyed before it.
 */
#include "app/vorblen_app.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QPointer>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/packaged_install.h"
#include "app/core/system_appearance.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_sections.h"
#include "app/features/host/host_shell.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_pages.h"
#include "app/features/security/security_section.h"
#include "app/features/update/update_startup.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/window_buttons.h"
#include "app/ui/window_close_handler.h"
#include "app/update/update_controller.h"

namespace vorblen {

namespace {

// The gate fills it; the caption buttons sit above, in the top-right corner.
class RootStack : public QWidget {
public:
    RootStack(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("root-stack")); }

    // Called once both widgets exist. A resize before that finds null pointers and place() returns
    // without doing anything.
    void setLayers(QWidget* gate, QWidget* buttons) {
        m_gate = gate;
        m_buttons = buttons;
        place();
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    void place() {
        if (!m_gate || !m_buttons) return;
        m_gate->setGeometry(rect());
        // Sized before it is moved, because the position depends on the width: in a window 1000
        // wide, buttons 120 wide land at x = 880. Raising them keeps the gate from covering them.
        m_buttons->adjustSize();
        m_buttons->move(width() - m_buttons->width(), 0);
        m_buttons->raise();
    }

    QWidget* m_gate = nullptr;
    QWidget* m_buttons = nullptr;
};

// The security pages open on the device pages' stack where there is one, else on the navigator.
void linkSecurityScreens(AppScope& scope) {
    // Captured by value in both functions below, which outlive this call inside the scope.
    const SecurityPageLinks navigator = navigatorPageLinks();
    SecurityPageLinks links;
    links.push = [navigator](QWidget* context, const SecurityPageLinks::Build& build) {
        if (PageStack* stack = pageStackOf(context)) {
            stack->push(build(stack));
        } else {
            navigator.push(context, build);
        }
    };
    links.pop = [navigator](QWidget* page) {
        if (PageStack* stack = pageStackOf(page)) {
            // Pops only while the page is on top; otherwise a late request from a covered page
            // would close the one above it.
            if (stack->currentWidget() == page) stack->pop();
        } else {
            navigator.pop(page);
        }
    };
    // The override has to precede the first read of its provider, which is why the constructor
    // links the screens before it builds any.
    scope.overrideWithValue(securityPageLinksProvider, std::make_shared<SecurityPageLinks>(std::move(links)));
    devicePageSections().securitySection = [](AppScope& owner, QWidget* parent) -> QWidget* {
        return new SecuritySection(owner, false, parent);
    };
}

}  // namespace

VorblenApp::VorblenApp(std::unique_ptr<AppScope> scope, QWidget* parent)
    : QWidget(parent), m_scope(std::move(scope)), m_navigatorKey(std::make_shared<NavigatorKey>()) {
    setObjectName(QStringLiteral("vorblen-app"));
    installAppStyle();
    linkSecurityScreens(*m_scope);
    // Theme and texts first: the screens read them as they are built.
    render();

    // Each screen is built inside the tree, so it finds the theme and texts as it is built.
    auto* stack = new RootStack(this);
    auto* navigator = new QStackedWidget(stack);
    navigator->setObjectName(QStringLiteral("navigator"));
    // Set before the home and the gate are built, so that both find the overlay host in place from
    // the start.
    setOverlayHost(navigator);
    m_navigatorKey->navigator = navigator;
    // The home: the host shell behind the start-up update check (a packaged install has none).
    auto* home = new UpdateStartup(new HostShell(*m_scope, navigator),
                                   packagedInstall ? nullptr : &m_scope->read(updateControllerProvider), navigator);
    navigator->addWidget(home);

    auto* gate = new SecurityGate(*m_scope, navigator, true, stack);
    auto* buttons = new WindowButtons(*m_scope, stack);
    stack->setLayers(gate, buttons);

    m_content = new WindowCloseHandler(*m_scope, m_navigatorKey, stack, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);

    // Connected once the tree stands; the first render has already run by hand. With this object
    // as receiver, Qt drops the connections when it is destroyed.
    connect(&m_scope->read(appPrefsProvider), &NotifierBase::changed, this, &VorblenApp::render);
    connect(&m_scope->read(systemAppearanceProvider), &NotifierBase::changed, this, &VorblenApp::render);
}

VorblenApp::~VorblenApp() {
    // Deleted by hand because QWidget would delete its children only after the members, and with
    // them the scope, are gone.
    delete m_content;
    m_scope->dispose();
}

QWidget* VorblenApp::navigator() const {
    return m_navigatorKey->navigator.data();
}

QList<AppLocale> VorblenApp::systemLocales() {
    QList<AppLocale> locales;
    for (const QString& tag : QLocale::system().uiLanguages()) locales.append(AppLocale::fromTag(tag));
    return locales;
}

// Runs once from the constructor and again on every change signal, so it has to be cheap and free
// of side effects when nothing visible differs.
void VorblenApp::render() {
    const AppPrefs& prefs = m_scope->read(appPrefsProvider).state();
    const Appearance& desktop = m_scope->read(systemAppearanceProvider).state();
    // A theme chosen in the preferences wins over the desktop: light stays light on a dark
    // desktop. Only with neither light nor dark chosen does desktop.dark decide.
    const Brightness brightness = prefs.theme == ThemeMode::dark    ? Brightness::dark
                                  : prefs.theme == ThemeMode::light ? Brightness::light
                                  : desktop.dark                    ? Brightness::dark
                                                                    : Brightness::light;
    const AppLocale locale = prefs.locale().value_or(resolveAppLocale(systemLocales()));

    // The desktop build is still: every kit animation is off, status indicators follow the desktop.
    setMotionScope(this, true, desktop.animationsOff);
    AppTheme theme = buildAppTheme(brightness, false);
    theme.textScale = desktopTextScaler(desktop.textScale);
    theme.fontFamilies = fontFamiliesFor(localeTagOf(locale));
    const AppTheme& current = appThemeOf(this);
    // Compares just the inputs that vary here: brightness, text scale and font families. A further
    // varying input to the theme must be added, or its change alone would not be applied. On the
    // first pass m_rendered forces the theme to be set.
    const bool themeChanged = !m_rendered || current.brightness != theme.brightness ||
                              current.textScale != theme.textScale || current.fontFamilies != theme.fontFamilies;
    if (themeChanged) {
        setThemeScope(this, std::move(theme));
        // Tooltips are windows of their own, outside the scope.
        QToolTip::setPalette(appThemeOf(this).palette);
        // Read back through appThemeOf, since the local theme has been moved from by now.
        QToolTip::setFont(appThemeOf(this).fontFor(appThemeOf(this).components.tooltip.text));
    }

    // Without m_rendered, a first locale equal to the default-constructed m_locale would count as
    // unchanged and the texts would never be loaded.
    const bool languageChanged = !m_rendered || !(locale == m_locale);
    m_locale = locale;
    m_rendered = true;
    if (!languageChanged) return;
    // Set before the switch, so that a QLocale made by default while the texts are replaced
    // already formats for the new language.
    QLocale::setDefault(QLocale(localeTagOf(locale)));
    switchLanguage(this, locale);
}

}  // namespace vorblen
