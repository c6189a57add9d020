/*
 * Builds the dialog's frame once and keeps it in step with a working copy of the model's options.
 * Edits through set(), a change of tab, Reset, a finished device listing and the signals of both
 * controllers all lead to refresh(), which compares a text made by paneShape() with the one last
 * shown and makes the rows anew only when they differ. Tab marks and footer are brought up to date
 * on the same path. Storing, device listing and file picking are coroutines: they hold the dialog
 * in a QPointer and check it after they resume, because it can be destroyed while they wait.
 */
#include "app/features/host/load_settings_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/engine/runtime_tuning.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/load_rows.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/flow_layout.h"
#include "app/ui/kit_paint.h"
#include "app/ui/status_pill.h"

namespace vorblen {

namespace {

constexpr int kDialogWidth = 880;
constexpr int kDialogHeight = 700;
// From this width on the vertical list is shown, below it the strip: 640 gives the list, 639 the
// strip.
constexpr int kVerticalTabsWidth = 640;
constexpr int kTabListWidth = 196;

AppIcon tabIcon(LoadTab tab) {
    switch (tab) {
        case LoadTab::general:
            return AppIcon::settings;
        case LoadTab::memory:
            return AppIcon::memory;
        case LoadTab::performance:
            return AppIcon::refresh;
        case LoadTab::sampling:
            return AppIcon::chat;
        case LoadTab::reasoning:
            return AppIcon::help;
        case LoadTab::advanced:
            return AppIcon::edit;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a tab added without a case.
    return AppIcon::none;
}

QString tabTitle(const AppLocalizations& l10n, LoadTab tab) {
    switch (tab) {
        case LoadTab::general:
            return l10n.loadTabGeneral();
        case LoadTab::memory:
            return l10n.loadTabMemory();
        case LoadTab::performance:
            return l10n.loadTabPerformance();
        case LoadTab::sampling:
            return l10n.loadTabSampling();
        case LoadTab::reasoning:
            return l10n.loadTabReasoning();
        case LoadTab::advanced:
            return l10n.loadSectionAdvanced();
    }
    return {};
}

// A tab of the list or the strip: icon, title and the dot of a changed tab; a button with a
// selected state to assistive technology.
class LoadTabItem : public QAbstractButton {
public:
    LoadTabItem(AppIcon icon, const QString& title, const QString& key, bool strip, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon), m_strip(strip) {
        setObjectName(key);
        setText(title);
        setAccessibleName(title);
        // A checkable button flips its own state on a click, so a click on the selected tab
        // unchecks it until selectTab() sets the state again.
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }
    void setState(bool selected, bool modified) {
        m_modified = modified;
        setChecked(selected);
        // setChecked() does nothing when the checked state stays the same, so a change of the dot
        // alone needs this repaint.
        update();
    }
    bool modified() const { return m_modified; }
    QSize sizeHint() const override {
        const AppTheme& theme = appThemeOf(this);
        // Measured at the selected weight of 600 even when the tab is drawn at 400, so that
        // selecting a tab does not change its width.
        const QFontMetrics metrics(theme.fontFor(theme.text.bodyMedium.withWeight(600)));
        const int text = metrics.horizontalAdvance(text_());
        // In the strip the width follows the title: a text of 60 gives 12 + 18 + 10 + 60 + 14 =
        // 114, and 128 with the dot. In the list it is the list's 196 less its two side margins of
        // 8, so 180.
        return {m_strip ? 12 + 18 + 10 + text + (m_modified ? 14 : 0) + 14 : kTabListWidth - 16, 38};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect());
        QColor fill = Qt::transparent;
        // The selected fill wins over the hover fill, so a selected tab looks the same under the
        // mouse.
        if (isChecked()) {
            fill = theme.onSurface;
            fill.setAlphaF(0.08);
        } else if (underMouse()) {
            fill = theme.onSurface;
            fill.setAlphaF(0.04);
        }
        if (fill.alpha() > 0) {
            QPainterPath path;
            path.addRoundedRect(area, 10, 10);
            painter.fillPath(path, fill);
        }
        const QColor ink = isChecked() ? theme.onSurface : theme.onSurfaceVariant;
        paintAppIcon(painter, m_icon, QRectF(12, (height() - 18) / 2.0, 18, 18), ink);
        painter.setFont(theme.fontFor(theme.text.bodyMedium.withWeight(isChecked() ? 600 : 400)));
        painter.setPen(ink);
        const int left = 12 + 18 + 10;
        // The 14 kept for the dot are its gap of 8 and its width of 6. A changed tab 180 wide has
        // 180 - 40 - 12 - 14 = 114 for its title, so the dot after a full title ends at 40 + 114 +
        // 14 = 168, still 12 short of the edge. The lower bound of 0 covers a widget narrower than
        // its fixed parts.
        const int room = std::max(0, width() - left - 12 - (m_modified ? 14 : 0));
        const QString shown = painter.fontMetrics().elidedText(text(), Qt::ElideRight, room);
        painter.drawText(QRect(left, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
        if (m_modified) {
            // Placed after the text as drawn, which may be the shortened one, so the dot stays
            // next to a short title instead of at the right edge.
            const double x = left + painter.fontMetrics().horizontalAdvance(shown) + 8;
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.colors.accent);
            painter.drawEllipse(QRectF(x, height() / 2.0 - 3, 6, 6));
        }
        if (hasFocus()) {
            // The dot may have left an accent brush set, which would fill the whole tab here. The
            // inset of 1 keeps the 2 wide pen inside the widget, where it is not clipped.
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(theme.focus, 2));
            painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 10, 10);
        }
    }
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        // The hover fill is read from underMouse() while painting, so entering and leaving both
        // have to ask for a repaint.
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    QString text_() const { return text(); }

    AppIcon m_icon;
    bool m_strip;
    bool m_modified = false;
};

QWidget* verticalDivider(QWidget* parent) {
    QWidget* line = dividerLine(parent);
    // The order matters: setFixedHeight() raises minimum and maximum together, then the minimum is
    // released to 0. What remains is a line without a height limit that stretches with the row;
    // the other way round it would demand the maximum height.
    line->setFixedHeight(QWIDGETSIZE_MAX);
    line->setMinimumHeight(0);
    line->setFixedWidth(1);
    return line;
}

}  // namespace

// Fixed, untranslated text: the object names of tabs and panes and the text of paneShape() are
// built from it, so two tabs must not share a name.
QString loadTabName(LoadTab tab) {
    switch (tab) {
        case LoadTab::general:
            return QStringLiteral("general");
        case LoadTab::memory:
            return QStringLiteral("memory");
        case LoadTab::performance:
            return QStringLiteral("performance");
        case LoadTab::sampling:
            return QStringLiteral("sampling");
        case LoadTab::reasoning:
            return QStringLiteral("reasoning");
        case LoadTab::advanced:
            return QStringLiteral("advanced");
    }
    return {};
}

// Optionals are tested for holding a value, not for the value itself: a temperature set to 0 still
// marks the sampling tab. A new option has to be added to the case of the tab that shows it, or
// its change brings no dot.
bool loadTabModified(const LoadOptions& o, LoadTab tab) {
    switch (tab) {
        case LoadTab::general:
            return o.engine || o.device || o.contextSize || o.gpuLayers || o.systemPrompt;
        case LoadTab::memory:
            // Modes count when they differ from their default, while fitMemory and kvOffload are
            // on by default and count when switched off.
            return o.kvCacheType != KvCacheType::F16 || o.vCacheType || o.flashAttention != FlashAttentionMode::Auto ||
                   o.ctxCheckpoints || o.loadMode != LoadMode::Auto || o.lazyMode != LazyMode::Auto ||
                   !o.shards.isEmpty() || !o.fitMemory || !o.kvOffload;
        case LoadTab::performance:
            return o.threads || o.batchThreads || o.batchSize || o.ubatchSize || o.cpuMoeLayers || o.expertsUsed ||
                   o.moeCacheMib || o.speculative != SpeculativeMode::Auto || o.draftModelId || o.draftTokens;
        case LoadTab::sampling:
            return o.temperature || o.topK || o.topP || o.minP || o.repeatPenalty || o.presencePenalty || o.seed;
        case LoadTab::reasoning:
            return o.reasoning != ReasoningMode::Auto || o.reasoningBudget || o.reasoningBudgetMessage;
        case LoadTab::advanced:
            // Extra arguments made of blanks only count as none.
            return o.chatTemplateFile || o.ropeFreqBase || o.ropeFreqScale || !o.extraArgs.trimmed().isEmpty();
    }
    return false;
}

bool flashForced(const LoadOptions& options) {
    // A V type that is not set adds nothing: K at F16 with V unset gives false, K at F16 with V
    // set to another type gives true.
    return options.kvCacheType != KvCacheType::F16 || (options.vCacheType && *options.vCacheType != KvCacheType::F16);
}

QStringList blockedExtraArgs(const QString& extraArgs) {
    QStringList once;
    for (const QString& name : sanitizeExtraArgs(parseExtraArgs(extraArgs)).blocked) {
        // The same name can be blocked several times: a, b, a becomes a, b.
        if (!once.contains(name)) once << name;
    }
    return once;
}

// m_options is initialised from m_model, not from the parameter that was moved away. That relies
// on m_model being declared before m_options in the class.
LoadSettingsDialog::LoadSettingsDialog(AppScope& scope, LocalModel model, DialogRoute& route, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_host(&scope.read(hostControllerProvider)),
      m_engines(&scope.read(engineControllerProvider)),
      m_model(std::move(model)),
      m_route(&route),
      m_options(m_model.load) {
    setObjectName(QStringLiteral("load-settings-dialog"));
    setMaximumWidth(kDialogWidth);
    // Leaves the corners outside the rounded shape drawn by paintEvent() see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::Dialog);
    setAccessibleName(L10nContext::l10n(parent).loadSettingsTitle());
    // Has to come before the connections and the device listing, since both can call refresh(),
    // which uses the widgets made here.
    buildFrame();
    connect(m_host, &HostController::changed, this, [this] { refresh(); });
    connect(m_engines, &EngineController::changed, this, [this] { refresh(); });
    detach(listGpus(), QStringLiteral("load settings devices"));
}

LoadSettingsDialog::~LoadSettingsDialog() = default;

QSize LoadSettingsDialog::sizeHint() const {
    return {kDialogWidth, kDialogHeight};
}

// Dereferences both controllers without a check; refresh() makes sure they are still there before
// it gets here through paneShape().
LoadSettingsDialog::Derived LoadSettingsDialog::derived() const {
    Derived d;
    d.meta = m_model.meta.value_or(ModelMeta{});
    d.plan = PerformancePlan::current();
    const HostState& host = m_host->state();
    d.running = host.runningModelId == m_model.id;
    if (d.meta.blocks) d.blocks = static_cast<int>(*d.meta.blocks);
    for (const LocalModel& other : host.models) {
        if (other.id == m_model.id) continue;
        // Image and embedding models are not offered as draft models. A model without metadata
        // stays in, because its kind is not known.
        if (other.meta && (other.meta->kind == ModelKind::image || other.meta->kind == ModelKind::embedding)) continue;
        d.draftCandidates.push_back(other);
    }
    for (const InstalledEngine& engine : m_engines->state().installed) {
        if (!d.backends.contains(engine.backend)) d.backends << engine.backend;
    }
    // Taken from the working options, so the result follows edits that are not stored yet.
    d.flashForced = flashForced(m_options);
    d.blocked = blockedExtraArgs(m_options.extraArgs);
    d.vendors = m_scope.read(gpuVendorsProvider);
    return d;
}

QString LoadSettingsDialog::paneShape() const {
    // Everything but what number and text rows hold as typed: a change of any of it rebuilds the
    // pane, while typing into a field leaves the field in place.
    LoadOptions shape = m_options;
    shape.contextSize = shape.threads = shape.batchThreads = shape.batchSize = shape.ubatchSize = std::nullopt;
    shape.moeCacheMib = shape.draftTokens = shape.topK = shape.seed = shape.ctxCheckpoints = std::nullopt;
    shape.temperature = shape.topP = shape.minP = shape.repeatPenalty = shape.presencePenalty = std::nullopt;
    shape.ropeFreqBase = shape.ropeFreqScale = std::nullopt;
    shape.systemPrompt = shape.reasoningBudgetMessage = std::nullopt;
    shape.extraArgs.clear();
    // Sliders keep their row while they move: only the mode counts.
    auto mode = [](const std::optional<int>& value) {
        if (!value) return std::optional<int>();
        // A positive value becomes 1, while zero, negative and unset values stay as they are.
        // Moving from 12 to 30 layers leaves the shape equal and the slider in place; moving from
        // 12 to 0 changes it and rebuilds the pane.
        return std::optional<int>(*value <= 0 ? *value : 1);
    };
    shape.gpuLayers = mode(shape.gpuLayers);
    shape.cpuMoeLayers = mode(shape.cpuMoeLayers);
    shape.expertsUsed = shape.expertsUsed ? std::optional<int>(1) : std::nullopt;
    // Three states remain: unset, 0 for a budget of zero or less, and 1 for a positive one. Going
    // from 100 to 200 keeps the rows, going from 100 to 0 makes them anew.
    shape.reasoningBudget =
        m_options.reasoningBudget ? std::optional<int>(*m_options.reasoningBudget > 0) : std::nullopt;
    // The remaining options are compared as one JSON text, so a changed mode or switch shows up
    // without a comparison of its own.
    QString text = QString::fromStdString(shape.toJson().dump());
    text += QStringLiteral("|tab=") + loadTabName(m_tab);
    // Devices, backends and draft models come from outside the options, so they are added by hand
    // to let a new listing or a changed controller state rebuild the pane. Whether the model is
    // running is left out, as refreshFooter() reads it at each refresh.
    for (const GpuDevice& device : m_devices) text += QStringLiteral("|dev=") + device.id + device.name;
    const Derived d = derived();
    for (EngineBackend backend : d.backends) text += QStringLiteral("|engine=") + enumName(backend);
    for (const LocalModel& candidate : d.draftCandidates)
        text += QStringLiteral("|draft=") + candidate.id + candidate.name;
    return text;
}

void LoadSettingsDialog::buildFrame() {
    const AppLocalizations& l10n = L10nContext::l10n(parentWidget());
    auto* outer = new QVBoxLayout(this);
    // Leaves the outermost pixel free for the outline that paintEvent() draws.
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);
    outer->addWidget(buildHeader());
    outer->addWidget(dividerLine(this));

    m_strip = new QWidget(this);
    m_strip->setObjectName(QStringLiteral("load-tab-strip"));
    m_strip->setAccessibleName(l10n.loadSettingsTitle());
    auto* stripScroll = new QScrollArea(this);
    stripScroll->setObjectName(QStringLiteral("load-tab-strip-scroll"));
    stripScroll->setAccessibleName(l10n.loadSettingsTitle());
    stripScroll->setFrameShape(QFrame::NoFrame);
    stripScroll->setWidgetResizable(true);
    stripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stripScroll->setFocusPolicy(Qt::NoFocus);
    stripScroll->viewport()->setAutoFillBackground(false);
    stripScroll->setAutoFillBackground(false);
    auto* strip = new QHBoxLayout(m_strip);
    strip->setContentsMargins(12, 6, 12, 6);
    strip->setSpacing(4);
    m_strip->setAutoFillBackground(false);
    // Puts m_strip into the scroll area's viewport, so the scroll area is its parent's parent.
    // buildTabItem() and resizeEvent() reach it that way; another widget in between would break
    // their casts and visibility calls.
    stripScroll->setWidget(m_strip);
    // Room for the bar under the tabs when they do not all fit.
    stripScroll->setFixedHeight(50 + stripScroll->horizontalScrollBar()->sizeHint().height());
    outer->addWidget(stripScroll);
    m_stripDivider = dividerLine(this);
    outer->addWidget(m_stripDivider);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_list = new QWidget(this);
    m_list->setObjectName(QStringLiteral("load-tab-list"));
    m_list->setAccessibleName(l10n.loadSettingsTitle());
    m_list->setFixedWidth(kTabListWidth);
    auto* list = new QVBoxLayout(m_list);
    list->setContentsMargins(8, 12, 8, 12);
    list->setSpacing(2);
    // Both sets of buttons exist at all times and resizeEvent() shows one of them. The enum value
    // serves as array index, so the enumerators must run from 0 without gaps and fit the arrays'
    // six places.
    for (LoadTab tab : kLoadTabs) {
        const auto index = static_cast<size_t>(tab);
        m_listItems[index] = buildTabItem(tab, false);
        list->addWidget(m_listItems[index]);
        m_stripItems[index] = buildTabItem(tab, true);
        strip->addWidget(m_stripItems[index]);
    }
    strip->addStretch(1);
    list->addStretch(1);
    body->addWidget(m_list);
    m_listDivider = verticalDivider(this);
    body->addWidget(m_listDivider);
    m_scroll = dialogScrollArea(this, QStringLiteral("load-content"), l10n.loadSettingsTitle());
    body->addWidget(m_scroll, 1);
    outer->addLayout(body, 1);
    outer->addWidget(dividerLine(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 20, 14);
    footer->setSpacing(8);
    m_reset = keyedButton(this, ButtonKind::text, l10n.loadReset(), QStringLiteral("load-reset"), AppIcon::refresh);
    connect(m_reset, &QPushButton::clicked, this, [this] {
        m_options = LoadOptions{};
        // The shape ignores typed numbers and texts, so resetting only a temperature would leave
        // it equal and the old number in its field. Clearing the stored shape forces new rows. The
        // reset touches the working copy alone; nothing is stored before Save.
        m_shownShape.clear();
        refresh();
    });
    footer->addWidget(m_reset);
    footer->addStretch(1);
    QPushButton* cancel = keyedButton(this, ButtonKind::text, l10n.cancel(), QStringLiteral("load-cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_route) m_route->dismiss();
    });
    footer->addWidget(cancel);
    m_save = keyedButton(this, ButtonKind::filled, l10n.save(), QStringLiteral("load-save"));
    connect(m_save, &QPushButton::clicked, this, [this] {
        // Whether the model runs is asked at the click, not when the button got its label.
        detach(save(m_host && m_host->state().runningModelId == m_model.id), QStringLiteral("load settings save"));
    });
    footer->addWidget(m_save);
    outer->addLayout(footer);
    // The first refresh fills the pane: the stored shape is still empty, while paneShape() returns
    // at least the tab's name.
    refresh();
}

QWidget* LoadSettingsDialog::buildHeader() {
    const AppTheme& theme = appThemeOf(parentWidget());
    const AppLocalizations& l10n = L10nContext::l10n(parentWidget());
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("load-header"));
    header->setAccessibleName(l10n.loadSettingsTitle());
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(24, 18, 14, 14);
    layout->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    QLabel* title = styledLabel(header, l10n.loadSettingsTitle(), theme.text.titleLarge.withWeight(600));
    title->setObjectName(QStringLiteral("load-title"));
    column->addWidget(title);
    QLabel* name = styledLabel(header, m_model.name, theme.text.bodyMedium, LabelTone::muted);
    name->setObjectName(QStringLiteral("load-model-name"));
    name->setMinimumWidth(0);
    // The label's own width is ignored by the layout, so a long model name cannot widen the
    // dialog.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setToolTip(m_model.name);
    // One line, cut with an ellipsis to the width it gets (resizeEvent).
    name->setProperty("fullText", m_model.name);
    column->addWidget(name);
    column->addSpacing(6);

    auto* pills = new QWidget(header);
    pills->setObjectName(QStringLiteral("load-pills"));
    pills->setAccessibleName(m_model.name);
    auto* wrap = new FlowLayout(pills, {.gap = 6, .lineGap = 6, .oneLineHint = false});
    wrap->setContentsMargins(0, 0, 0, 0);
    const ModelMeta meta = m_model.meta.value_or(ModelMeta{});
    auto pill = [&](const QString& text, AppIcon icon, const QString& key) {
        wrap->addWidget(new StatusPill({.text = text, .icon = icon, .key = key}, pills));
    };
    // A missing expert count is read as 0 and shown as dense, as is a count of 1. The other branch
    // is therefore reached only with a count of 2 or more, which makes reading the optional there
    // valid.
    if (meta.experts.value_or(0) < 2) {
        pill(l10n.denseBadge(), AppIcon::none, QStringLiteral("load-pill-dense"));
    } else {
        pill(l10n.moeBadge(*meta.experts, meta.expertsUsed.value_or(0)), AppIcon::devices,
             QStringLiteral("load-pill-moe"));
    }
    if (meta.blocks) pill(l10n.layersBadge(*meta.blocks), AppIcon::none, QStringLiteral("load-pill-layers"));
    if (meta.ctx)
        pill(l10n.trainedContextBadge(groupDigits(*meta.ctx)), AppIcon::none, QStringLiteral("load-pill-ctx"));
    if (meta.sizeLabel) pill(*meta.sizeLabel, AppIcon::none, QStringLiteral("load-pill-size-label"));
    if (meta.nvfp4) pill(QStringLiteral("NVFP4"), AppIcon::none, QStringLiteral("load-pill-nvfp4"));
    if (meta.lookup) pill(l10n.lookupTableBadge(), AppIcon::none, QStringLiteral("load-pill-lookup"));
    QString size = formatBytes(m_model.size);
    if (m_model.architecture && !m_model.architecture->isEmpty())
        size += QStringLiteral(" \u00b7 ") + *m_model.architecture;
    pill(size, AppIcon::none, QStringLiteral("load-pill-file"));
    column->addWidget(pills);
    layout->addLayout(column, 1);

    layout->addWidget(dialogCloseButton(header, QStringLiteral("load-close"), l10n.cancel(), m_route), 0, Qt::AlignTop);
    return header;
}

QWidget* LoadSettingsDialog::buildTabItem(LoadTab tab, bool strip) {
    const AppLocalizations& l10n = L10nContext::l10n(parentWidget());
    // The strip's copy has a key of its own, so that the list's stays unique.
    const QString key = QStringLiteral("load-tab-") + loadTabName(tab) + (strip ? QStringLiteral("-strip") : QString());
    auto* item = new LoadTabItem(tabIcon(tab), tabTitle(l10n, tab), key, strip, this);
    connect(item, &QAbstractButton::clicked, this, [this, tab, item, strip] {
        selectTab(tab);
        // In a narrow dialog the clicked tab may be cut off at the edge; this scrolls it fully
        // into view.
        if (strip) static_cast<QScrollArea*>(m_strip->parentWidget()->parentWidget())->ensureWidgetVisible(item);
    });
    return item;
}

void LoadSettingsDialog::selectTab(LoadTab tab) {
    // The click has already flipped the checkable button, so the selected tab would now look
    // unselected. Setting the states again undoes that without rebuilding the pane.
    if (m_tab == tab) {
        refreshTabs();
        return;
    }
    m_tab = tab;
    // The tab's name is part of the shape, so this refresh makes the rows of the new tab.
    refresh();
}

// The function receives the current working options and returns the full new set, which replaces
// them; nothing is stored here.
void LoadSettingsDialog::set(const std::function<LoadOptions(const LoadOptions&)>& change) {
    m_options = change(m_options);
    refresh();
}

void LoadSettingsDialog::refresh() {
    // The controllers are held weakly and may be gone before the dialog.
    if (!m_host || !m_engines) return;
    const QString shape = paneShape();
    if (shape != m_shownShape) {
        // Stored before the rebuild, so that a refresh started while the rows are made finds the
        // shape already current.
        m_shownShape = shape;
        rebuildPane();
    } else if (m_extraArgs) {
        // Extra arguments are left out of the shape so that typing keeps the field. The note about
        // blocked names is therefore updated in place, and removed when no name is blocked.
        const QStringList blocked = blockedExtraArgs(m_options.extraArgs);
        const AppLocalizations& l10n = L10nContext::l10n(parentWidget());
        m_extraArgs->setNote(blocked.isEmpty() ? std::nullopt
                                               : std::optional<QString>(l10n.loadExtraArgsBlocked(blocked.join(' '))));
    }
    refreshTabs();
    refreshFooter();
}

void LoadSettingsDialog::rebuildPane() {
    // The focused control comes back by its key after the rows are made anew.
    QWidget* focused = QApplication::focusWidget();
    // Left empty when the focus is outside the pane, so that a rebuild does not pull it away from
    // a tab or the footer.
    const QString focusKey = focused && m_scroll->isAncestorOf(focused) ? focused->objectName() : QString();
    const int scrolled = m_scroll->verticalScrollBar()->value();
    // m_tab may already name the new tab, so the old pane's own property tells which tab it was
    // made for. Without an old pane, as on the first build, this is false.
    const bool sameTab = m_scroll->widget() && m_scroll->widget()->property("tab").toInt() == static_cast<int>(m_tab);
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("load-pane-") + loadTabName(m_tab));
    pane->setProperty("tab", static_cast<int>(m_tab));
    pane->setAccessibleName(tabTitle(L10nContext::l10n(parentWidget()), m_tab));
    pane->setAutoFillBackground(false);
    // Built under the dialog first, so that its rows find the theme and texts as they are made.
    pane->setParent(this);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(20, 16, 20, 20);
    layout->setSpacing(10);
    // The old row lives on until its deferred deletion, so the pointer would not clear itself in
    // time and refresh() could write its note to a row no longer shown.
    m_extraArgs = nullptr;
    fillPane(layout);
    layout->addStretch(1);
    // Taken out first because setWidget() deletes the widget it replaces at once. Deferred
    // deletion keeps the old rows alive until control returns to the event loop, which matters
    // when set() is called from a handler of one of them.
    if (QWidget* old = m_scroll->takeWidget()) old->deleteLater();
    m_scroll->setWidget(pane);
    // A widget given to a scroll area that is already visible stays hidden until it is shown
    // explicitly.
    pane->show();
    // The rows are made after the footer: Tab goes from the tabs through them, then to the footer.
    // Rows also re-parent their parts as they render, so the order comes from the layouts.
    const QList<QWidget*> focusable = focusableInLayoutOrder(pane);
    // The last strip button is the last tab button made, so the chain of rows starts behind all
    // tabs.
    QWidget* previous = m_stripItems.back();
    for (QWidget* next : focusable) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    // Replacing the widget moves the scroll bar to 0. Position and focus come back only on the
    // same tab; a newly selected one starts at its top. If the row with the focus key is gone, the
    // focus is not restored.
    if (sameTab) {
        m_scroll->verticalScrollBar()->setValue(scrolled);
        if (!focusKey.isEmpty()) {
            if (auto* again = pane->findChild<QWidget*>(focusKey)) again->setFocus(Qt::OtherFocusReason);
        }
    }
}

void LoadSettingsDialog::refreshTabs() {
    for (LoadTab tab : kLoadTabs) {
        const auto index = static_cast<size_t>(tab);
        const bool modified = loadTabModified(m_options, tab);
        static_cast<LoadTabItem*>(m_listItems[index])->setState(tab == m_tab, modified);
        static_cast<LoadTabItem*>(m_stripItems[index])->setState(tab == m_tab, modified);
        // The dot changes the strip button's size hint by 14, so its layout has to ask again. The
        // list's buttons have a hint that does not depend on the dot.
        m_stripItems[index]->updateGeometry();
    }
}

bool LoadSettingsDialog::tabMarked(LoadTab tab) const {
    // Reads the mark the list button last received, not the options, so it answers what is shown
    // since the last refreshTabs().
    return static_cast<const LoadTabItem*>(m_listItems[static_cast<size_t>(tab)])->modified();
}

void LoadSettingsDialog::refreshFooter() {
    const AppLocalizations& l10n = L10nContext::l10n(parentWidget());
    m_reset->setEnabled(!m_options.isDefault());
    const bool running = m_host && m_host->state().runningModelId == m_model.id;
    const QString label = running ? l10n.loadSaveReload() : l10n.save();
    m_save->setText(label);
    m_save->setAccessibleName(label);
    // Stays off while a save is under way; save() calls this again once it has ended without
    // closing the dialog.
    m_save->setEnabled(!m_saving);
}

void LoadSettingsDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool vertical = width() >= kVerticalTabsWidth;
    // m_verticalTabs starts as true, so comparing it alone would leave the strip visible in a
    // dialog that opens wide. Before the first show the list is not visible yet, which makes the
    // second test true and applies the layout once.
    if (m_list && (vertical != m_verticalTabs || m_list->isVisible() != vertical)) {
        m_verticalTabs = vertical;
        m_list->setVisible(vertical);
        m_listDivider->setVisible(vertical);
        m_strip->parentWidget()->parentWidget()->setVisible(!vertical);
        m_stripDivider->setVisible(!vertical);
    }
    // The model's name on one line, cut to the room it has.
    if (auto* name = findChild<QLabel*>(QStringLiteral("load-model-name"))) {
        // Shortened from the stored full name, not from the label's text, so that widening the
        // dialog brings the cut letters back. The room is the width less 90: at 880 the name gets
        // 790.
        const QString full = name->property("fullText").toString();
        const int room = std::max(0, width() - 24 - 14 - 40 - 12);
        name->setText(name->fontMetrics().elidedText(full, Qt::ElideRight, room));
    }
}

void LoadSettingsDialog::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the 1 wide outline on whole pixels and inside the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(area, 20, 20);
    painter.fillPath(path, theme.dialogBackground);
    painter.setPen(QPen(theme.outline, 1));
    painter.drawPath(path);
}

QCoro::Task<> LoadSettingsDialog::save(bool reload) {
    // Stops a second save that begins while the first is still waiting.
    if (m_saving || !m_host) co_return;
    QPointer<LoadSettingsDialog> self(this);
    // Host, id and options are copied into the coroutine because the members are gone if the
    // dialog is destroyed during a wait. Edits made meanwhile do not reach this save, and a reload
    // still goes on after the dialog has closed.
    QPointer<HostController> host = m_host;
    const QString id = m_model.id;
    const LoadOptions options = m_options;
    m_saving = true;
    refreshFooter();
    try {
        auto storing = host->updateLoadOptions(id, options);
        co_await std::move(storing);
        // The options are stored before serving starts, so the restart comes after the write. The
        // host is tested again because it can vanish during the first wait.
        if (reload && host) {
            auto serving = host->startServing();
            co_await std::move(serving);
        }
    } catch (...) {
        // The host reports start failures in its own state; a refused write stays in the log.
        reportUnhandledError(QStringLiteral("load settings save"), std::current_exception());
        // After a failure the dialog stays open with its options and the button comes back, so the
        // save can be tried again.
        if (!self) co_return;
        m_saving = false;
        refreshFooter();
        co_return;
    }
    if (!self) co_return;
    m_saving = false;
    // A restart that failed leaves the dialog open over the Models page's banner.
    if (reload && host && host->state().status != EngineStatus::running) {
        refreshFooter();
        co_return;
    }
    if (m_route) m_route->pop();
}

QCoro::Task<> LoadSettingsDialog::listGpus() {
    QPointer<LoadSettingsDialog> self(this);
    QPointer<HostController> host = m_host;
    if (!host) co_return;
    LocalModel model = m_model;
    // The listing is asked with the working options, not with those last stored.
    model.load = m_options;
    QList<GpuDevice> devices;
    try {
        auto listing = host->gpus(std::optional<LocalModel>(model));
        devices = co_await std::move(listing);
    } catch (...) {
        // A listing that fails leaves the previous list.
        co_return;
    }
    // The dialog can be closed but not yet destroyed, so the route is checked as well as the
    // object.
    if (!self || !m_route || !m_route->isOpen()) co_return;
    m_devices = devices;
    // A device that is not in the listing is taken out of the working options, while "none" is a
    // choice of its own and is left alone. An empty listing clears any other device too. The
    // stored options change only on Save.
    if (m_options.device && *m_options.device != QStringLiteral("none")) {
        const QString wanted = *m_options.device;
        const bool listed =
            std::any_of(devices.begin(), devices.end(), [&](const GpuDevice& device) { return device.id == wanted; });
        if (!listed) m_options = m_options.copyWith({.device = std::optional<QString>()});
    }
    // The devices are part of the shape, so a different listing rebuilds the pane.
    refresh();
}

// The parameters are taken by value because the coroutine outlives the call; references could
// dangle while the picker is open.
QCoro::Task<> LoadSettingsDialog::pickFile(QString title, QStringList extensions,
                                           std::function<void(const QString&)> picked) {
    QPointer<LoadSettingsDialog> self(this);
    const Pickers& pickers = m_scope.read(pickersProvider);
    auto picking = pickers.files(extensions, title, false);
    const QStringList paths = co_await std::move(picking);
    // The callback runs only while the dialog is alive and open and a file was chosen, so it may
    // use the dialog. Cancelling the picker leaves the options as they are.
    if (!self || !m_route || !m_route->isOpen() || paths.isEmpty()) co_return;
    picked(paths.first());
}

QCoro::Task<> showLoadSettings(QWidget* context, AppScope& scope, QString modelId) {
    return showModelDialog(context, scope, std::move(modelId),
                           [](AppScope& scope, const LocalModel& model, DialogRoute& route) -> QWidget* {
                               // The route's barrier is the parent from the start, because the
                               // constructor already looks up theme and texts through its parent.
                               return new LoadSettingsDialog(scope, model, route, route.barrier());
                           });
}

}  // namespace vorblen
