/*
 * Builds one row in the constructor: a spinner or icon chosen by the tone, then the text or the
 * caller's widget, then perhaps a button. The tone also selects a pair of colours: the text colour
 * goes to the child widgets during construction, and paintEvent looks up the fill at each paint.
 * The layout's spacing is 0, so the gaps between the parts are the explicit ones added here.
 */
#include "app/ui/status_banner.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

struct ToneColors {
    QColor fill, text;
};

// Without a default case the compiler can warn when a new tone is left out; the final return
// serves only a value outside the enum and yields invalid colours.
ToneColors colorsOf(const AppTheme& theme, BannerTone tone) {
    switch (tone) {
        case BannerTone::progress:
            return {theme.colors.tint, theme.colors.onTint};
        case BannerTone::error:
            return {theme.colors.danger, theme.colors.onDanger};
        case BannerTone::info:
            return {theme.scheme.surfaceContainer, theme.onSurfaceVariant};
    }
    return {};
}

}  // namespace

StatusBanner::StatusBanner(StatusBannerSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    const AppTheme& theme = appThemeOf(parent);
    const ToneColors colors = colorsOf(theme, m_spec.tone);
    setMinimumHeight(36);
    auto* layout = new QHBoxLayout(this);
    // The right margin drops from 14 to 6 when a button ends the row.
    layout->setContentsMargins(14, 6, m_spec.action ? 6 : 14, 6);
    layout->setSpacing(0);
    if (m_spec.tone == BannerTone::progress) {
        layout->addWidget(new Spinner(this, 16, 2), 0, Qt::AlignVCenter);
    } else {
        auto* mark = new QLabel(this);
        mark->setPixmap(appIcon(m_spec.tone == BannerTone::error ? AppIcon::error : AppIcon::info, colors.text, 18,
                                parent ? parent->devicePixelRatioF() : 1.0));
        mark->setFixedSize(18, 18);
        layout->addWidget(mark, 0, Qt::AlignVCenter);
    }
    layout->addSpacing(12);
    QWidget* content = m_spec.content;
    if (!content) {
        auto* label = new QLabel(m_spec.text, this);
        label->setObjectName(QStringLiteral("banner-text"));
        label->setWordWrap(true);
        // QLabel would otherwise guess the format, and a message containing tags would be shown as
        // rich text.
        label->setTextFormat(Qt::PlainText);
        content = label;
    }
    // From here the content belongs to the banner and is deleted with it.
    content->setParent(this);
    applyTextStyle(content, theme, theme.text.bodyMedium, colors.text);
    layout->addWidget(content, 1);
    if (m_spec.action) {
        layout->addSpacing(8);
        m_action = new QPushButton(m_spec.action->label, this);
        m_action->setObjectName(m_spec.action->key.isEmpty() ? QStringLiteral("banner-action") : m_spec.action->key);
        setButtonKind(m_action, ButtonKind::text);
        setButtonForeground(m_action, colors.text);
        m_action->setCursor(Qt::PointingHandCursor);
        // Without a callback the button still appears, but a click does nothing.
        if (m_spec.action->onPressed) {
            connect(m_action, &QPushButton::clicked, this, [callback = m_spec.action->onPressed] { callback(); });
        }
        layout->addWidget(m_action, 0, Qt::AlignVCenter);
    }
    // The spec's text is not shown beside a content widget, so the name comes from that widget. It
    // is read once, so the caller sets it before building the banner.
    const QString text = m_spec.content ? m_spec.content->accessibleName() : m_spec.text;
    setAccessibleRole(this, m_spec.tone == BannerTone::error ? QAccessible::AlertMessage : QAccessible::StatusBar);
    setAccessibleName(text);
}

void StatusBanner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs at every show, so an error banner that is hidden and shown again is announced again.
    if (m_spec.tone == BannerTone::error) announce(this);
}

void StatusBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, colorsOf(appThemeOf(this), m_spec.tone).fill);
}

}  // namespace vorblen
