#include "app/features/host/host_shell.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/packaged_install.h"
#include "app/features/update/update_pill.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_mark.h"
#include "app/ui/app_theme.h"
#include "app/ui/window_drag_area.h"
#include "app/update/update_controller.h"

namespace vorblen {

namespace {

constexpr int kTitleBarHeight = 40;
constexpr int kCaptionButtonsWidth = 3 * 46;

class TitleBar : public QWidget {
public:
    explicit TitleBar(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("host-title-bar"));
        setFixedHeight(kTitleBarHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.fillRect(rect(), theme.colors.sidebar);
        painter.fillRect(QRect(0, height() - 1, width(), 1), theme.colors.line);
    }
};

}  // namespace

HostShell::HostShell(AppScope& scope, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("host-shell"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_titleBar = new TitleBar(this);
    m_titleLayout = new QHBoxLayout(m_titleBar);
    m_titleLayout->setContentsMargins(14, 0, kCaptionButtonsWidth, 0);
    m_titleLayout->setSpacing(8);
    m_titleLayout->addWidget(new AppMark(22, m_titleBar));
    m_name = new QLabel(m_titleBar);
    m_name->setObjectName(QStringLiteral("host-title"));
    m_name->setStyleSheet(QStringLiteral("QLabel{font-weight:600;}"));
    m_titleLayout->addWidget(m_name);
    m_titleLayout->addStretch(1);
    // Behind the title bar: what its controls do not take moves the window.
    layout->addWidget(new WindowDragArea(scope, m_titleBar, this));

    m_pages = new QStackedWidget(this);
    auto* home = new QWidget(m_pages);
    home->setObjectName(QStringLiteral("host-home"));
    auto* homeLayout = new QVBoxLayout(home);
    homeLayout->setContentsMargins(32, 28, 32, 28);
    m_heading = new QLabel(home);
    m_heading->setObjectName(QStringLiteral("host-heading"));
    m_heading->setStyleSheet(QStringLiteral("QLabel{font-size:26px;font-weight:600;}"));
    homeLayout->addWidget(m_heading);
    homeLayout->addStretch(1);
    m_pages->addWidget(home);
    auto* settings = new QWidget(m_pages);
    settings->setObjectName(QStringLiteral("host-settings"));
    m_pages->addWidget(settings);
    layout->addWidget(m_pages, 1);

    connect(&settingsMenuRequests(), &SettingsMenuRequests::changed, this, [this] { m_pages->setCurrentIndex(1); });
    // A packaged install has no updater of its own, so no pill. The pill opens the update dialog
    // and follows a language change itself.
    if (!packagedInstall) addTitleAccessory(new UpdatePill(&scope.read(updateControllerProvider), m_titleBar));
    renderTexts();
}

void HostShell::addTitleAccessory(QWidget* accessory) {
    // Before the stretch that keeps the caption buttons' corner free.
    m_titleLayout->insertWidget(m_titleLayout->count() - 1, accessory);
}

QWidget* HostShell::currentPage() const {
    return m_pages->currentWidget();
}

void HostShell::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) renderTexts();
}

void HostShell::renderTexts() {
    const AppLocalizations* l10n = AppLocalizations::of(this);
    const QString title = l10n ? l10n->appTitle() : QStringLiteral("Vorblen");
    m_name->setText(title);
    m_heading->setText(title);
}

}  // namespace vorblen
