/*
 * Builds the pill button, its popover menu and the equivalent bottom sheet, and turns a choice in
 * either into a page opened through the scope's URL opener. Both menus are coroutines: they fill a
 * one-item list, suspend until the user picks or dismisses, then check that their widget still
 * exists before going on. A pick is matched by its value and ends in openMakerPage, which builds
 * the address from the site domain in the update settings and the interface language. The pill's
 * open flag spans the wait, blocking a second menu and darkening the fill.
 */
#include "app/features/more_tools.h"

#include <QEvent>
#include <QPainter>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "app/core/async/detach.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/popover.h"
#include "app/ui/sheets.h"
#include "app/update/fetch_over_http.h"
#include "app/update/update_controller.h"

namespace vorblen {

namespace {

constexpr int kPillHeight = 28;
constexpr int kPillIcon = 14;
constexpr int kPillLead = 9;  // before the icon; 5 after it, 10 after the label
// The sidebar's menu opens with its left edge this far from the window's.
constexpr int kSidebarMenuLeft = 298;

// Ties an item to its action: both menus store it as the item's value and compare the answer with
// it after the wait.
const QString kAllProducts = QStringLiteral("all-products");

}  // namespace

QUrl moreToolsAddress(const QString& siteDomain, const QString& languageCode, const QString& page) {
    QUrl address;
    address.setScheme(QStringLiteral("https"));
    address.setHost(siteDomain);
    // The whole code is compared, so "zh" gives the "zh" segment and any other value, an empty one
    // included, gives "en".
    const QString segment = languageCode == QLatin1String("zh") ? QStringLiteral("zh") : QStringLiteral("en");
    // An empty page leaves the trailing slash: "en" with no page gives the path "/en/".
    address.setPath(QLatin1Char('/') + segment + QLatin1Char('/') + page);
    return address;
}

void openMakerPage(AppScope& scope, const QWidget* context, const QString& page) {
    // The settings read, the address and the opener call all sit inside the try, so a
    // std::exception from any of them ends here.
    try {
        const QUrl address =
            moreToolsAddress(scope.read(updateSettingsProvider).siteDomain, L10nContext::lang(context), page);
        scope.read(openUrlProvider)(address);
    } catch (const std::exception&) {
        // Nothing to tell: the page simply does not open.
    }
}

MoreToolsPill::MoreToolsPill(AppScope& scope, bool sidebar, QWidget* parent)
    : QAbstractButton(parent), m_scope(scope), m_sidebar(sidebar) {
    setObjectName(QStringLiteral("more-tools"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    retext();
    connect(this, &QAbstractButton::clicked, this, [this] {
        // While the menu is open its barrier takes the pointer, so a second tap closes it there.
        if (!m_open) detach(openMenu(), QStringLiteral("more tools"));
    });
}

void MoreToolsPill::retext() {
    // Without a locale in scope there is no text to look up, so the old label stays until a
    // LanguageChange event calls this again.
    if (!scopeLocaleOf(this)) return;
    const QString label = L10nContext::l10n(this).moreTools();
    setText(label);
    setAccessibleName(label);
    // The width in sizeHint follows the text, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void MoreToolsPill::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) retext();
}

QCoro::Task<> MoreToolsPill::openMenu() {
    // The pill may be destroyed while the menu is open; this pointer then turns null, and no
    // member may be touched after the wait without checking it.
    QPointer<MoreToolsPill> self = this;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::vector<PopoverItem> items{{.value = kAllProducts,
                                    .icon = AppIcon::arrowForward,
                                    .label = l10n.moreToolsAll(),
                                    .trailing = l10n.moreToolsBrowser(),
                                    .key = QStringLiteral("more-tools-all")}};
    QPoint at = mapToGlobal(QPoint(0, height() + 4));
    if (m_sidebar) {
        // In the sidebar the menu keeps the pill's top but takes a fixed left edge in the window,
        // instead of opening 4 pixels below the pill.
        const QPoint top = mapTo(window(), QPoint(0, 0));
        at = window()->mapToGlobal(QPoint(kSidebarMenuLeft, top.y()));
    }
    m_open = true;
    update();
    const std::optional<QVariant> picked = co_await showPopoverMenuAt(this, std::move(items), at, l10n.moreTools());
    if (!self) co_return;
    m_open = false;
    update();
    // A dismissed menu answers with no value, so nothing opens.
    if (picked && picked->toString() == kAllProducts) openMakerPage(m_scope, this, QString());
}

QSize MoreToolsPill::sizeHint() const {
    const AppTheme& theme = appThemeOf(this);
    QFont label = theme.fontFor(theme.text.labelLarge);
    label.setWeight(QFont::DemiBold);
    // A label 60 pixels wide gives 9 + 14 + 5 + 60 + 10 = 98 by 28. The font must match the one in
    // paintEvent, or the label would no longer fit its room.
    return {kPillLead + kPillIcon + 5 + QFontMetrics(label).horizontalAdvance(text()) + 10, kPillHeight};
}

void MoreToolsPill::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset keeps the one-pixel outline, half of which falls outside the frame, within the
    // widget. At height 28 the frame is 26.5 high and the radius 13.25.
    const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const qreal radius = frame.height() / 2;
    QColor fill = theme.onSurface;
    // An open menu takes precedence over hovering.
    fill.setAlphaF(m_open ? 0.12 : underMouse() ? 0.08 : 0.04);
    painter.setPen(QPen(theme.outline, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(frame, radius, radius);
    const QRectF icon(kPillLead, (height() - kPillIcon) / 2.0, kPillIcon, kPillIcon);
    paintAppIcon(painter, AppIcon::extension, icon, theme.onSurface);
    QFont label = theme.fontFor(theme.text.labelLarge);
    label.setWeight(QFont::DemiBold);
    painter.setFont(label);
    painter.setPen(theme.onSurface);
    // At the default sizes the icon ends at 9 + 14 = 23, so the label starts at 28.
    painter.drawText(QRectF(icon.right() + 5, 0, width() - icon.right() - 5, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        painter.setPen(QPen(theme.focus, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(frame, radius, radius);
    }
}

QCoro::Task<> showMoreToolsSheet(QWidget* context, AppScope& scope) {
    // The context may go away while the sheet is up. The scope is held by plain reference, so it
    // must outlive the wait.
    QPointer<QWidget> guard = context;
    const AppLocalizations& l10n = L10nContext::l10n(context);
    std::vector<SheetAction> actions{{.value = kAllProducts,
                                      .icon = AppIcon::arrowForward,
                                      .label = l10n.moreToolsAll(),
                                      .subtitle = l10n.moreToolsBrowser(),
                                      .key = QStringLiteral("more-tools-all")}};
    // The sheet has closed by the time it answers, so the page opens after it.
    const std::optional<QVariant> picked = co_await showActionSheet(context, std::move(actions), l10n.moreTools());
    if (guard && picked && picked->toString() == kAllProducts) openMakerPage(scope, guard, QString());
}

}  // namespace vorblen
