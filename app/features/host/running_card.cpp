/*
 * Lays out one running model as a row: a mark, a column of text lines and pills, and a stop
 * button. The constructor reads the model, the host state and the performance figures once and has
 * no way to update itself, so new values need a new widget. It keeps the statistics text and the
 * button for its owner to ask for. Painting is separate and takes the theme afresh, drawing the
 * rounded background beneath the child widgets.
 */
#include "app/features/host/running_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/service_card.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/status_pill.h"

namespace vorblen {

namespace {

const QString kDot = QStringLiteral(" · ");

// The serving mark: a green dot in a pale halo.
class ServingMark : public QWidget {
public:
    explicit ServingMark(QWidget* parent) : QWidget(parent) { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(theme.colors.success, 0.2));
        // The halo fills the whole fixed square. The dot below is 10 wide at offset 6, and 6 + 10
        // + 6 = 22 keeps it centred; a new widget size means changing both ellipses.
        painter.drawEllipse(QRectF(0, 0, 22, 22));
        painter.setBrush(theme.colors.success);
        painter.drawEllipse(QRectF(6, 6, 10, 10));
    }
};

}  // namespace

// Parts with nothing to tell are left out before joining, so no stray separator appears. With no
// start time, two devices online and no replies, the result is the online part alone; with none of
// the three it is an empty string.
QString runningStatsText(const AppLocalizations& l10n, const PerfState& perf, const QDateTime& now) {
    QStringList parts;
    if (perf.since) parts << l10n.serviceUptime(formatUptime(l10n, *perf.since, now));
    if (!perf.online.isEmpty()) parts << l10n.serviceOnline(static_cast<int>(perf.online.size()));
    if (perf.replies > 0) parts << l10n.serviceReplies(perf.replies);
    return parts.join(kDot);
}

RunningCard::RunningCard(HostController* host, const LocalModel& model, const HostState& state, const PerfState& perf,
                         const QDateTime& now, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("running-card"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(14);
    layout->addWidget(new ServingMark(this), 0, Qt::AlignTop);

    auto* middle = new QVBoxLayout;
    middle->setSpacing(6);
    QLabel* name = styledLabel(this, model.name, theme.text.titleLarge.withWeight(600));
    name->setObjectName(QStringLiteral("running-model-name"));
    name->setMinimumWidth(40);
    // Ignored makes the layout disregard the label's own width hint, so a long model name cannot
    // force the card wider. The minimum of 40 set above keeps the label from shrinking to nothing.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    middle->addWidget(name);

    auto* pills = new QHBoxLayout;
    pills->setSpacing(6);
    pills->addWidget(new StatusPill({.text = placementText(l10n, state),
                                     .icon = state.deviceLabel ? AppIcon::computer : AppIcon::memory,
                                     .key = QStringLiteral("running-placement")},
                                    this));
    // A model without metadata, without an expert count, or with a count of 0 or 1 gets no pill; a
    // count of 8 does.
    if (model.meta && model.meta->experts.value_or(0) > 1)
        pills->addWidget(new StatusPill({.text = QStringLiteral("MoE")}, this));
    if (state.speculating) pills->addWidget(new StatusPill({.text = l10n.loadSectionSpeculative()}, this));
    if (model.vision()) pills->addWidget(new StatusPill({.text = l10n.visionBadge()}, this));
    pills->addStretch(1);
    middle->addLayout(pills);

    m_stats = runningStatsText(l10n, perf, now);
    // m_stats is stored even when empty, but the label is made just for a non-empty line, so an
    // empty text leaves no gap in the column.
    if (!m_stats.isEmpty()) {
        QLabel* stats = styledLabel(this, m_stats, theme.text.bodySmall, LabelTone::muted);
        stats->setObjectName(QStringLiteral("running-stats"));
        middle->addWidget(stats);
    }
    if (const std::optional<QString> note = deviceNoteText(l10n, state)) {
        const bool warn = state.deviceNote == LlmDeviceNote::garbled || state.deviceNote == LlmDeviceNote::gpuFailed;
        QLabel* label = styledLabel(this, *note, theme.text.bodySmall, warn ? LabelTone::warning : LabelTone::muted);
        label->setObjectName(QStringLiteral("device-note"));
        label->setWordWrap(true);
        middle->addWidget(label);
    }
    if (state.diskBacked) {
        QLabel* label = styledLabel(this, l10n.serviceDiskBacked(), theme.text.bodySmall, LabelTone::warning);
        label->setWordWrap(true);
        middle->addWidget(label);
    }
    if (const std::optional<QString> sleep = sleepLineText(l10n, state.sleep)) {
        QLabel* label = styledLabel(this, *sleep, theme.text.bodySmall, LabelTone::muted);
        label->setWordWrap(true);
        middle->addWidget(label);
    }
    layout->addLayout(middle, 1);

    QPushButton* stop = keyedButton(this, ButtonKind::outlined, l10n.stopServing(), QStringLiteral("stop-serving"));
    // The handler holds a guarded pointer, which turns null when the controller is destroyed. A
    // click after that does nothing instead of calling a dead object.
    QPointer<HostController> controller = host;
    connect(stop, &QPushButton::clicked, this, [controller] {
        if (controller) detach(controller->stopServing(), QStringLiteral("stop serving"));
    });
    layout->addWidget(stop, 0, Qt::AlignTop);
    m_stop = stop;
}

void RunningCard::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen of width 1 is centred on its path, so the half-pixel inset puts the border on whole
    // pixels. For a width of 300 the path runs from 0.5 to 299.5 and the stroke covers 0 to 300,
    // without being cut off at the edge.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(area.topLeft(), area.bottomLeft());
    fill.setColorAt(0, theme.colors.successFill);
    fill.setColorAt(1, theme.surface);
    QPainterPath path;
    path.addRoundedRect(area, theme.components.card.radius, theme.components.card.radius);
    painter.fillPath(path, fill);
    painter.setPen(QPen(theme.colors.line, 1));
    painter.drawPath(path);
}

}  // namespace vorblen
