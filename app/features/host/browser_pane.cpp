#include "app/features/host/browser_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/features/host/pane_header.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

QString browserTabLabel(const AppLocalizations& l10n, const BrowserTab& tab) {
    const QString title = tab.title.trimmed();
    if (!title.isEmpty()) return title;
    if (!tab.url.isEmpty()) {
        const QString host = QUrl(tab.url).host();
        return host.isEmpty() ? tab.url : host;
    }
    return l10n.browserNewTab();
}

QLabel* centredText(QWidget* parent, const QString& text, const TextStyle& style, const QColor& color,
                    const QString& key) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(appThemeOf(parent).fontFor(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

}  // namespace

BrowserPane::BrowserPane(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_controller(&scope.read(sidePaneProvider)) {
    setObjectName(QStringLiteral("browser-pane"));
    const AppLocalizations& l10n = L10nContext::l10n(parent ? parent : this);
    const AppTheme& theme = appThemeOf(parent ? parent : this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new PaneHeader(l10n.browserTitle(), this);
    m_header->setAdd(l10n.browserNewTab(), {});
    // Tabs beyond the first come with the page engine.
    if (auto* add = m_header->findChild<QToolButton*>(QStringLiteral("pane-add"))) add->hide();
    QToolButton* close = paneIconButton(m_header, AppIcon::close, 18, l10n.paneClose(), QStringLiteral("pane-close"));
    connect(close, &QToolButton::clicked, this, [this] { m_controller->close(); });
    m_header->addAction(close);
    column->addWidget(m_header);

    auto* runtime = new QLabel(l10n.browserNeedsRuntimeP(), this);
    runtime->setObjectName(QStringLiteral("browser-runtime"));
    runtime->setWordWrap(true);
    runtime->setFont(theme.fontFor(theme.text.bodySmall));
    QPalette palette = runtime->palette();
    palette.setColor(QPalette::WindowText, theme.error);
    runtime->setPalette(palette);
    runtime->setContentsMargins(16, 10, 10, 6);
    column->addWidget(runtime);

    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("new-tab"));
    auto* centre = new QVBoxLayout(page);
    centre->setContentsMargins(32, 32, 32, 32);
    centre->setSpacing(0);
    centre->addStretch(1);
    auto* globe = new QLabel(page);
    globe->setAlignment(Qt::AlignHCenter);
    globe->setPixmap(appIcon(AppIcon::globe, theme.colors.muted, 36, devicePixelRatioF()));
    centre->addWidget(globe);
    centre->addSpacing(12);
    centre->addWidget(centredText(page, l10n.browserEmptyTitle(), theme.text.titleSmall, theme.onSurface,
                                  QStringLiteral("browser-empty-title")));
    centre->addSpacing(6);
    centre->addWidget(centredText(page, l10n.browserEmptyBodyP(), theme.text.bodySmall, theme.colors.muted,
                                  QStringLiteral("browser-empty-body")));
    centre->addStretch(1);
    // The texts take up to 360 of width, less only when the pane is narrower.
    page->setMaximumWidth(360 + 64);
    page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* middle = new QHBoxLayout;
    middle->addStretch(0);
    middle->addWidget(page, 1);
    middle->addStretch(0);
    column->addLayout(middle, 1);
    connect(m_controller, &NotifierBase::changed, this, &BrowserPane::render);
    render();
}

void BrowserPane::render() {
    const SidePaneState& state = m_controller->state();
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const auto active = state.activeBrowserTab();
    QList<PaneTab::Spec> tabs;
    for (const auto& tab : state.browserTabs) {
        PaneTab::Spec spec;
        spec.key = QStringLiteral("browser-tab-") + QString::number(tab->id);
        spec.label = browserTabLabel(l10n, *tab);
        spec.icon = AppIcon::globe;
        spec.active = tab == active;
        spec.onClose = [this] { m_controller->close(); };
        tabs.append(spec);
    }
    m_header->setTabs(tabs);
}

void BrowserPane::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), appThemeOf(this).surface);
}

}  // namespace vorblen
