/*
 * Shows the service as one content widget that is replaced whole instead of being updated in
 * place. Each render condenses its input into a snapshot and stops there if it equals the last
 * one. Otherwise the old content is retired and either a running card or a plain card with dot,
 * title, detail and control takes its place. The buttons call the host controller and change
 * nothing here themselves; the card follows when it is rendered with a new state.
 */
#include "app/features/host/service_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/running_card.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/spinner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

std::optional<QString> sleepLineText(const AppLocalizations& l10n, SleepGuardState sleep) {
    if (sleep == SleepGuardState::preventing) return l10n.sleepPreventing();
    if (sleep == SleepGuardState::preventingOnBattery) return l10n.sleepPreventingOnBattery();
    return std::nullopt;
}

// Nothing is shown yet: the layout stays empty until the first render, which finds no snapshot to
// match and so builds.
ServiceCard::ServiceCard(HostController* host, QWidget* parent) : QWidget(parent), m_host(host) {
    setObjectName(QStringLiteral("service-card"));
    setAccessibleName(L10nContext::l10n(parent).startServing());
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
}

void ServiceCard::render(const HostState& host, const PerfState& perf, const QDateTime& now) {
    // This is the same condition under which rebuild picks the running card, and the two must stay
    // in step. If they differed, the statistics on screen could go stale.
    const bool running = host.status == EngineStatus::running && host.runningModel();
    // The performance fields stay at zero and empty unless the running card is due, so changing
    // figures cause no rebuild while the service is stopped or loading.
    Shown shown{host, 0, 0, {}};
    if (running) {
        // Only what the running card reads of the performance state.
        shown.online = static_cast<int>(perf.online.size());
        shown.replies = perf.replies;
        // The uptime is compared as formatted text, not as a time. Calls with a later now that
        // give the same text leave the card and its button alone.
        shown.uptime = perf.since ? formatUptime(L10nContext::l10n(this), *perf.since, now) : QString();
    }
    if (m_shown == shown) return;
    m_shown = shown;
    rebuild(host, perf, now);
}

void ServiceCard::rebuild(const HostState& host, const PerfState& perf, const QDateTime& now) {
    // The old content is hidden at once, so it takes no room beside its successor, and deleted
    // later from the event loop, so a handler of one of its buttons that is still running keeps
    // its sender.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    // Both are cleared before any branch: the plain card sets no running card, and the starting
    // state sets no button.
    m_running = nullptr;
    m_button = nullptr;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // Running without a known model falls through to the plain card, where the last branch of each
    // choice below gives it a title with no name and a stop button.
    if (host.status == EngineStatus::running) {
        if (const std::optional<LocalModel> model = host.runningModel()) {
            m_running = new RunningCard(m_host, *model, host, perf, now, this);
            m_content = m_running;
            m_button = m_running->stopButton();
            m_layout->addWidget(m_content);
            return;
        }
    }
    auto* card = new SurfaceCard({.padding = QMargins(18, 14, 18, 14)}, this);
    m_content = card;
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    QColor dot = theme.colors.muted;
    QString title;
    std::optional<QString> second;
    if (host.status == EngineStatus::stopped) {
        title = l10n.serviceStopped();
        const std::optional<LocalModel> selected = host.selectedModel();
        second = selected ? selected->name : l10n.selectModelFirst();
    } else if (host.status == EngineStatus::starting) {
        dot = theme.colors.warning;
        const std::optional<LocalModel> model = host.runningModel();
        title = l10n.serviceStarting(model ? model->name : QString());
        if (host.measuringDevice) second = l10n.llmDeviceMeasuring();
    } else {
        dot = theme.colors.accent;
        title = l10n.serviceRunning(QString());
        second = placementText(l10n, host);
        // The dereference is valid because second was given its value on the line above.
        if (host.diskBacked) *second += QStringLiteral(" · ") + l10n.serviceDiskBacked();
    }
    row->addWidget(new StatusDot(dot, card), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* titleLabel = styledLabel(card, title, theme.text.titleMedium.withWeight(600));
    titleLabel->setObjectName(QStringLiteral("service-title"));
    texts->addWidget(titleLabel);
    if (second) {
        QLabel* secondLabel = styledLabel(card, *second, theme.text.bodySmall, LabelTone::muted);
        secondLabel->setObjectName(QStringLiteral("service-detail"));
        secondLabel->setWordWrap(true);
        texts->addWidget(secondLabel);
    }
    row->addLayout(texts, 1);
    QPointer<HostController> controller = m_host;
    if (host.status == EngineStatus::stopped) {
        QPushButton* start =
            keyedButton(card, ButtonKind::filled, l10n.startServing(), QStringLiteral("start-serving"));
        // Starting needs a selected model; without one the button is shown disabled, next to the
        // detail line that asks for a selection.
        start->setEnabled(host.selectedModel().has_value());
        connect(start, &QPushButton::clicked, card, [controller] {
            if (controller) detach(controller->startServing(), QStringLiteral("start serving"));
        });
        row->addWidget(start, 0, Qt::AlignVCenter);
        m_button = start;
    } else if (host.status == EngineStatus::starting) {
        auto* spinner = new Spinner(card, 20);
        spinner->setObjectName(QStringLiteral("service-progress"));
        row->addWidget(spinner, 0, Qt::AlignVCenter);
    } else {
        QPushButton* stop = keyedButton(card, ButtonKind::outlined, l10n.stopServing(), QStringLiteral("stop-serving"));
        connect(stop, &QPushButton::clicked, card, [controller] {
            if (controller) detach(controller->stopServing(), QStringLiteral("stop serving"));
        });
        row->addWidget(stop, 0, Qt::AlignVCenter);
        m_button = stop;
    }
    card->body()->addLayout(row);
    if (const std::optional<QString> sleep = sleepLineText(l10n, host.sleep)) {
        QLabel* line = styledLabel(card, *sleep, theme.text.bodySmall, LabelTone::muted);
        line->setWordWrap(true);
        card->body()->addWidget(line);
    }
    m_layout->addWidget(card);
}

}  // namespace vorblen
