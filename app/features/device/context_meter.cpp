/*
 * Works out from a usage share how much room is left before compaction, and draws it as a row
 * pushed to the right: an icon, a percentage and, when an action is given, a button. The free
 * functions decide whether the row and its button are wanted, and ContextUsageCache spares
 * repeating the estimate behind the usage. ContextLeft takes its values once, in the constructor,
 * and has no setters, so a new value needs a new widget.
 */
#include "app/features/device/context_meter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "app/chat/token_budget.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

constexpr double kAutoCompactAt = 0.75;
constexpr double kShowBelow = 0.4;
constexpr double kWarnBelow = 0.15;
constexpr int kKeepNewest = 2;

}  // namespace

double contextLeft(double usage) {
    // A usage of 0.6 gives 1 - 0.6 / 0.75 = 0.2, which showsContextLeft accepts and which is still
    // above the warning limit; from 0.75 on the result stays 0.
    return std::clamp(1.0 - usage / kAutoCompactAt, 0.0, 1.0);
}

bool showsContextLeft(double left) {
    return left <= kShowBelow;
}

bool offersCompaction(const DeviceState& state, const Conversation& conversation) {
    return state.status == LinkStatus::connected && !state.sending.contains(conversation.id) &&
           compressibleCount(conversation, kKeepNewest) >= 2;
}

double ContextUsageCache::usage(const Conversation& conversation, const DeviceState& state,
                                const std::function<double()>& compute) {
    Key key{conversation.id, static_cast<qsizetype>(conversation.messages.size()), conversation.summaryUpto,
            static_cast<qsizetype>(state.memories.size()), conversation.skills.size()};
    if (m_key != key) {
        // The key is stored only after compute has returned, so a compute that throws leaves the
        // old pair of key and usage intact.
        m_usage = compute();
        m_key = std::move(key);
    }
    return m_usage;
}

ContextLeft::ContextLeft(double left, std::function<void()> compact, QWidget* parent)
    : QWidget(parent), m_warning(left < kWarnBelow) {
    setObjectName(QStringLiteral("context-left"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    const QColor colour = m_warning ? theme.colors.warning : theme.colors.muted;
    // Halves away from zero, as the percentage is read.
    m_fullText = l10n.contextLeft(static_cast<int>(std::lround(left * 100)));
    setAccessibleName(m_fullText);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 2, 16, 2);
    row->setSpacing(6);
    row->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(appIcon(AppIcon::info, colour, 14, devicePixelRatioF()));
    row->addWidget(icon);
    m_text = new MeterText(m_fullText, this);
    m_text->setObjectName(QStringLiteral("context-left-text"));
    m_text->setAccessibleName(m_fullText);
    m_text->setFont(theme.fontFor(theme.text.labelSmall));
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, colour);
    m_text->setPalette(palette);
    row->addWidget(m_text, 0);
    if (compact) {
        auto* button = new QPushButton(l10n.compactNow(), this);
        button->setObjectName(QStringLiteral("compact-now"));
        button->setAccessibleName(l10n.compactNow());
        setButtonKind(button, ButtonKind::text);
        connect(button, &QPushButton::clicked, this, [compact = std::move(compact)] { compact(); });
        row->addWidget(button);
    }
}

MeterText::MeterText(QString text, QWidget* parent) : QWidget(parent), m_text(std::move(text)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize MeterText::sizeHint() const {
    // One pixel more than the text's advance, so that at its preferred width paintEvent has no
    // reason to cut it.
    return {fontMetrics().horizontalAdvance(m_text) + 1, fontMetrics().height()};
}

QSize MeterText::minimumSizeHint() const {
    // No minimum width: the layout may squeeze the text, and paintEvent then elides it.
    return {0, fontMetrics().height()};
}

void MeterText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
}

}  // namespace vorblen
