/*
 * Draws a clickable status card and keeps it in step with the engine host, the image service, the
 * LAN, the performance monitor and the gate. A change in one of them runs render, which takes a
 * snapshot through inputs, has monitorView turn it into texts and tones, and passes the result to
 * renderView. That last step compares it with what is on screen and touches only the groups of
 * widgets that differ. monitorView reads nothing but its arguments, so the wording can be checked
 * without a widget. The card and the devices button inside it are separate click targets that
 * report through one callback.
 */
#include "app/features/host/monitor_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/features/host/host_widgets.h"
#include "app/host/host_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/decor.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

const QString kJoin = QStringLiteral(" \u00b7 ");

// There is no default case, so a compiler that checks enum switches can point out a new tone;
// until handled, such a tone would come out muted.
QColor toneColor(const AppTheme& theme, MonitorTone tone) {
    switch (tone) {
        case MonitorTone::success:
            return theme.colors.success;
        case MonitorTone::warning:
            return theme.colors.warning;
        case MonitorTone::muted:
            break;
    }
    return theme.colors.muted;
}

// Makes a label for use inside a button. The elided kind is for texts of unknown length, such as a
// model name, and must be filled through setLine.
QLabel* monitorLabel(QWidget* parent, const TextStyle& style, const QColor& color, bool elided = false) {
    QLabel* label = elided ? new OneLineLabel(parent) : new QLabel(parent);
    applyTextStyle(label, appThemeOf(parent), style, color);
    // Inside a button a label would take the button's text role, which the style leaves alone.
    label->setForegroundRole(QPalette::WindowText);
    // A press on the text goes to the button underneath, so the labels leave no dead spots in the
    // click area.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // With an ignored width the text's length does not count in the layout, so a long name cannot
    // widen the card; the label takes the room it is given.
    if (elided) label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

// A OneLineLabel needs its whole text through setFullText, so the kind of label is found at run
// time and callers need not know it.
void setLine(QLabel* label, const QString& text) {
    if (auto* elided = dynamic_cast<OneLineLabel*>(label)) {
        elided->setFullText(text);
    } else {
        label->setText(text);
    }
}

// The devices line: a small button of its own inside the card.
class MonitorDevicesButton : public QAbstractButton {
public:
    explicit MonitorDevicesButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("monitor-devices"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the button when the pointer enters or leaves; paintEvent reads
        // underMouse and would otherwise show an old state.
        setAttribute(Qt::WA_Hover);
    }

protected:
    // Paints only the background, and nothing at all at rest; the dot and label inside draw
    // themselves. Focus wins over hover when both hold.
    void paintEvent(QPaintEvent*) override {
        if (!underMouse() && !hasFocus()) return;
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, hasFocus() ? theme.focus : theme.hover);
    }
};

}  // namespace

// A round light whose colour is looked up from the theme at each paint, so it stores the tone and
// not a colour.
class MonitorDot : public QWidget {
public:
    MonitorDot(int size, QWidget* parent) : QWidget(parent) {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setTone(MonitorTone tone) {
        // Skips the repaint for an unchanged tone. A new dot is muted already, so setting it to
        // muted first needs no update either.
        if (tone == m_tone) return;
        m_tone = tone;
        update();
    }
    MonitorTone tone() const { return m_tone; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(toneColor(appThemeOf(this), m_tone));
        painter.drawEllipse(QRectF(rect()));
    }

private:
    MonitorTone m_tone = MonitorTone::muted;
};

// Decides what the card says. Speed, queue and memory are filled only while the engine runs; the
// image and devices lines are filled in every state.
MonitorView monitorView(const AppLocalizations& l10n, const MonitorInputs& in) {
    MonitorView view;
    switch (in.engine) {
        case EngineStatus::running:
            // Falls back to the general word for the engine when it runs but no model name is
            // known.
            view.engine = in.model.value_or(l10n.statusEngine());
            view.engineDot = MonitorTone::success;
            view.running = true;
            break;
        case EngineStatus::starting:
            view.engine = l10n.statusEngine() + kJoin + l10n.statusStarting();
            view.engineDot = MonitorTone::warning;
            break;
        case EngineStatus::stopped:
            view.engine = l10n.statusEngine() + kJoin + l10n.statusStopped();
            break;
    }
    // In the other states these fields stay empty even if the inputs still carry numbers from an
    // earlier run.
    if (view.running) {
        if (const std::optional<double> speed = in.perf.lastSpeed()) {
            // One decimal: 12.34 becomes 12.3. The recent values are copied only along with a
            // speed, so the sparkline has no data while the waiting text shows.
            view.speed = QString::number(*speed, 'f', 1);
            view.recent = in.perf.recent;
        }
        // Replies in progress alone give no queue line: 1 active and 0 waiting leaves it empty, 1
        // active and 2 waiting fills it with both numbers.
        if (in.gate.waiting > 0) view.queue = l10n.perfQueue(in.gate.active, in.gate.waiting);
        // Shows one memory only, the one the performance state names as tightest. If it names
        // none, the memory part stays empty and is hidden.
        if (const auto tightest = in.perf.tightest()) {
            const ResourceUse& use = tightest->second;
            // Text colour and bar both take their warning from the same tight() test, so they
            // change together. The unit is written once, after the total.
            view.memory = MonitorView::Memory{
                .label = tightest->first == ResourceKind::vram ? l10n.perfVram() : l10n.perfRam(),
                .sizes = gigabytes(use.used) + QStringLiteral(" / ") + gigabytes(use.total) + QStringLiteral(" GB"),
                .warning = use.tight(),
                .fraction = use.share(),
                .tight = use.tight(),
            };
        }
    }
    QString image;
    switch (in.image) {
        case ImageServiceStatus::running:
            // A running service with nothing pending reads as idle, so the word for running means
            // that there is work.
            image = in.imagePending > 0 ? l10n.statusRunning() : l10n.perfIdle();
            break;
        case ImageServiceStatus::starting:
            image = l10n.statusStarting();
            break;
        case ImageServiceStatus::stopped:
            image = l10n.statusStopped();
            break;
    }
    view.image = l10n.perfImage(image);
    // True for an idle service as well, but not for one that is starting, whose dot therefore
    // stays muted.
    view.imageOn = in.image == ImageServiceStatus::running;
    view.devicesOnline = !in.perf.online.isEmpty();
    // With the LAN on, the line joins the number online, from the performance state, with the
    // number paired, from the LAN state. With it off there are no counts.
    view.devices = in.lanRunning ? l10n.perfDevices(in.perf.online.size(), in.paired)
                                 : l10n.statusLan() + kJoin + l10n.statusOff();
    return view;
}

// Builds the widgets without their changing texts; renderView fills those in, first through the
// render call at the end. The sources must be connected and the widgets made before that call.
MonitorCard::MonitorCard(AppScope& scope, std::function<void(int)> open, QWidget* parent)
    : QAbstractButton(parent),
      m_open(std::move(open)),
      m_remote(scope.shared(remoteAccessProvider)),
      m_host(&scope.read(hostControllerProvider)),
      m_images(&scope.read(imageControllerProvider)),
      m_lan(&scope.read(lanControllerProvider)),
      m_perf(&scope.read(perfMonitorProvider)),
      m_gate(&scope.read(gateStatusProvider)) {
    setObjectName(QStringLiteral("monitor-card"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    const AppTheme& theme = appThemeOf(parent);
    const TextStyle small = theme.text.labelSmall;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 11, 12, 9);
    layout->setSpacing(0);

    auto* engineRow = new QHBoxLayout;
    engineRow->setSpacing(8);
    m_engineDot = new MonitorDot(7, this);
    engineRow->addWidget(m_engineDot, 0, Qt::AlignVCenter);
    m_engine = monitorLabel(this, theme.text.labelLarge.withWeight(500), theme.onSurface, true);
    m_engine->setObjectName(QStringLiteral("monitor-engine"));
    engineRow->addWidget(m_engine, 1);
    layout->addLayout(engineRow);

    // Holds what applies only to a running engine, so one setVisible takes it all away. The top
    // margin is inside it, and so the gap goes too.
    m_running = new QWidget(this);
    m_running->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* running = new QVBoxLayout(m_running);
    running->setContentsMargins(0, 8, 0, 0);
    running->setSpacing(0);
    m_waiting = monitorLabel(m_running, theme.text.bodySmall, theme.colors.muted);
    m_waiting->setObjectName(QStringLiteral("monitor-waiting"));
    running->addWidget(m_waiting);
    // This row and the waiting label take turns in the same place: the row shows once there is a
    // speed, the label until then.
    m_speedRow = new QWidget(m_running);
    auto* speedRow = new QHBoxLayout(m_speedRow);
    speedRow->setContentsMargins(0, 0, 0, 0);
    speedRow->setSpacing(0);
    m_speed = monitorLabel(m_speedRow, theme.text.titleLarge.withWeight(600), theme.onSurface);
    m_speed->setObjectName(QStringLiteral("monitor-speed"));
    speedRow->addWidget(m_speed, 0, Qt::AlignBottom);
    QLabel* unit = monitorLabel(m_speedRow, small, theme.colors.muted);
    // The leading space is the gap between number and unit, as the row has no spacing of its own.
    // The text is fixed, so no member keeps the label.
    unit->setText(QStringLiteral(" tok/s"));
    speedRow->addWidget(unit, 0, Qt::AlignBottom);
    speedRow->addSpacing(10);
    m_sparkline = new Sparkline(m_speedRow, 24);
    m_sparkline->setObjectName(QStringLiteral("monitor-sparkline"));
    m_sparkline->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    speedRow->addWidget(m_sparkline, 1, Qt::AlignBottom);
    running->addWidget(m_speedRow);
    m_queue = monitorLabel(m_running, small.withWeight(500), theme.colors.warning);
    m_queue->setObjectName(QStringLiteral("monitor-queue"));
    // The gap above belongs to the label itself and disappears with it when nobody waits.
    m_queue->setContentsMargins(0, 8, 0, 0);
    running->addWidget(m_queue);
    m_memory = new QWidget(m_running);
    m_memory->setObjectName(QStringLiteral("monitor-memory"));
    auto* memory = new QVBoxLayout(m_memory);
    memory->setContentsMargins(0, 10, 0, 0);
    memory->setSpacing(5);
    auto* memoryRow = new QHBoxLayout;
    m_memoryLabel = monitorLabel(m_memory, small, theme.colors.muted);
    memoryRow->addWidget(m_memoryLabel);
    memoryRow->addStretch(1);
    m_memorySizes = monitorLabel(m_memory, small.withWeight(600), theme.onSurface);
    m_memorySizes->setObjectName(QStringLiteral("monitor-memory-sizes"));
    memoryRow->addWidget(m_memorySizes);
    memory->addLayout(memoryRow);
    m_memoryBar = new UsageBar(m_memory);
    m_memoryBar->setObjectName(QStringLiteral("monitor-memory-bar"));
    memory->addWidget(m_memoryBar);
    running->addWidget(m_memory);
    layout->addWidget(m_running);

    layout->addSpacing(9);
    QWidget* divider = dividerLine(this);
    divider->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(divider);
    layout->addSpacing(7);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(6);
    m_imageDot = new MonitorDot(6, this);
    bottom->addWidget(m_imageDot, 0, Qt::AlignVCenter);
    m_image = monitorLabel(this, small, theme.colors.muted, true);
    m_image->setObjectName(QStringLiteral("monitor-image"));
    bottom->addWidget(m_image, 1);
    bottom->addSpacing(6);
    // Unlike the other parts it takes the mouse itself, so a click on it does not also count as a
    // click on the card.
    m_devicesButton = new MonitorDevicesButton(this);
    auto* devices = new QHBoxLayout(m_devicesButton);
    devices->setContentsMargins(6, 2, 6, 2);
    devices->setSpacing(6);
    m_devicesDot = new MonitorDot(6, m_devicesButton);
    devices->addWidget(m_devicesDot, 0, Qt::AlignVCenter);
    m_devices = monitorLabel(m_devicesButton, small, theme.colors.muted);
    m_devices->setObjectName(QStringLiteral("monitor-devices-line"));
    devices->addWidget(m_devices);
    bottom->addWidget(m_devicesButton);
    layout->addLayout(bottom);

    connect(this, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a card made without a callback ignores clicks.
        if (m_open) m_open(1);
    });
    connect(m_devicesButton, &QAbstractButton::clicked, this, [this] {
        if (m_open) m_open(2);
    });
    // The sources have different types, so the list names their common base. They share one slot
    // without arguments, which reads everything again whichever source changed.
    for (NotifierBase* source : std::initializer_list<NotifierBase*>{m_host, m_images, m_lan, m_perf, m_gate}) {
        if (source) connect(source, &NotifierBase::changed, this, &MonitorCard::render);
    }
    // A listener that does nothing: the card's hold keeps the remote route's upkeep alive.
    if (m_remote) connect(m_remote.get(), &NotifierBase::changed, this, [] {});
    // Fills the card from the present state without waiting for a first signal.
    render();
}

MonitorCard::~MonitorCard() = default;

// Takes one snapshot of the sources. A source that is gone leaves its fields at their defaults, so
// the rest of the card still works.
MonitorInputs MonitorCard::inputs() const {
    MonitorInputs in;
    if (m_host) {
        const HostState& host = m_host->state();
        in.engine = host.status;
        // The name stays empty when the host reports no running model, and monitorView then uses
        // its general word.
        if (const std::optional<LocalModel> model = host.runningModel()) in.model = model->name;
    }
    if (m_images) {
        in.image = m_images->state().status;
        in.imagePending = m_images->state().pending;
    }
    if (m_lan) {
        in.lanRunning = m_lan->state().running;
        in.paired = static_cast<int>(m_lan->state().devices.size());
    }
    if (m_perf) in.perf = m_perf->state();
    if (m_gate) in.gate = m_gate->state();
    return in;
}

void MonitorCard::render() {
    // A card the shell let go (for a new language) waits outside the tree for its deletion.
    if (!scopeLocaleOf(this)) return;
    // The texts are looked up at each render, not kept from the constructor.
    renderView(monitorView(L10nContext::l10n(this), inputs()));
}

// Updates the card group by group. m_view is the newest view and m_shown the last one drawn; on
// the first call m_shown is empty, so all six groups are filled. m_lineRenders counts groups, not
// widgets: a change of the queue alone adds one.
void MonitorCard::renderView(const MonitorView& next) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_view = next;
    if (m_shown == m_view) return;
    // Points into m_shown, so m_shown must not be assigned before the last comparison is done;
    // that is why it is set at the very end.
    const MonitorView* old = m_shown ? &*m_shown : nullptr;
    const MonitorView& view = m_view;
    if (!old || old->engine != view.engine || old->engineDot != view.engineDot) {
        ++m_lineRenders;
        setLine(m_engine, view.engine);
        m_engineDot->setTone(view.engineDot);
        setAccessibleName(view.engine);
    }
    // These three form one group because the choice between the waiting text and the speed row
    // depends on both running and speed.
    if (!old || old->running != view.running || old->speed != view.speed || old->recent != view.recent) {
        ++m_lineRenders;
        m_running->setVisible(view.running);
        m_waiting->setVisible(view.running && !view.speed);
        m_waiting->setText(l10n.perfWaiting());
        m_speedRow->setVisible(view.running && view.speed);
        m_speed->setText(view.speed.value_or(QString()));
        m_sparkline->setValues(view.recent);
    }
    if (!old || old->queue != view.queue) {
        ++m_lineRenders;
        m_queue->setVisible(view.queue.has_value());
        m_queue->setText(view.queue.value_or(QString()));
    }
    if (!old || old->memory != view.memory) {
        ++m_lineRenders;
        m_memory->setVisible(view.memory.has_value());
        // Without a memory value the part is just hidden; its old texts remain but are not seen,
        // and are replaced before it shows again.
        if (view.memory) {
            m_memoryLabel->setText(view.memory->label);
            m_memorySizes->setText(view.memory->sizes);
            // The style is applied again here because the colour has to go back to normal once
            // memory is no longer tight.
            applyTextStyle(m_memorySizes, theme, theme.text.labelSmall.withWeight(600),
                           view.memory->warning ? theme.colors.warning : theme.onSurface);
            m_memoryBar->setUsage(view.memory->fraction, view.memory->tight);
        }
    }
    if (!old || old->image != view.image || old->imageOn != view.imageOn) {
        ++m_lineRenders;
        setLine(m_image, view.image);
        m_imageDot->setTone(view.imageOn ? MonitorTone::success : MonitorTone::muted);
    }
    if (!old || old->devices != view.devices || old->devicesOnline != view.devicesOnline) {
        ++m_lineRenders;
        m_devices->setText(view.devices);
        // The button has no text of its own, only a label inside, so a screen reader needs the
        // line as its name. The card does the same with the engine line.
        m_devicesButton->setAccessibleName(view.devices);
        m_devicesDot->setTone(view.devicesOnline ? MonitorTone::success : MonitorTone::muted);
    }
    m_shown = m_view;
}

// Draws the frame behind the child widgets. Hover is a fill laid over the surface, while focus
// shows in the border colour, so both can be seen at once.
void MonitorCard::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the border, 1 wide, on whole pixels: on a card 200 wide the line
    // runs at 0.5 and 199.5 and covers 0 to 1 and 199 to 200. Without it, half the line would fall
    // outside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    painter.fillPath(path, theme.surface);
    if (underMouse() || isDown()) painter.fillPath(path, theme.hover);
    painter.setPen(QPen(hasFocus() ? theme.focus : theme.divider, 1));
    painter.drawPath(path);
}

}  // namespace vorblen
