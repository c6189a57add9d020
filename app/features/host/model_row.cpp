/*
 * Shows one model as a list row with a radio, name, hint line, badges, a settings button and a
 * menu. The caller passes the row's state to show(), which stores it in m_shown and redraws when
 * it differs from the last one. Clicks change no model state here: they emit signals carrying the
 * model's id, and the caller answers with a new state. Until the first show() the row is blank and
 * its handlers do nothing that needs a model.
 */
#include "app/features/host/model_row.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QRadioButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/status_pill.h"

namespace vorblen {

// A model without metadata counts as text, so it stays selectable.
ModelKind modelKindOf(const LocalModel& model) {
    return model.meta ? model.meta->kind : ModelKind::text;
}

// Parts without a value are left out, so no empty separators appear. A speed of 41.26 is passed on
// as "41.3".
QString modelHintText(const AppLocalizations& l10n, const LocalModel& model, std::optional<double> speed) {
    QStringList parts;
    if (model.source == ModelSource::external) {
        const QUrl url(model.path, QUrl::StrictMode);
        const QString authority =
            url.isValid() && !url.host().isEmpty()
                ? (url.port() >= 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host())
                : model.path;
        parts << l10n.sourceExternal() << authority;
        return parts.join(QStringLiteral(" · "));
    }
    if (modelKindOf(model) == ModelKind::embedding) {
        parts << l10n.embeddingModelHint();
    } else {
        switch (model.source) {
            // External models have returned above, so just imported ones arrive here.
            case ModelSource::imported:
            case ModelSource::external:
                parts << l10n.sourceImported();
                break;
            case ModelSource::lmStudio:
                parts << l10n.sourceLmStudio();
                break;
            case ModelSource::ollama:
                parts << l10n.sourceOllama();
                break;
            case ModelSource::folder:
                parts << l10n.sourceFolder();
                break;
        }
    }
    parts << formatBytes(model.size);
    if (model.architecture) parts << *model.architecture;
    if (model.meta && model.meta->sizeLabel) parts << *model.meta->sizeLabel;
    if (model.meta && model.meta->nvfp4) parts << QStringLiteral("NVFP4");
    if (speed) parts << l10n.modelAvgSpeed(QString::number(*speed, 'f', 1));
    return parts.join(QStringLiteral(" · "));
}

// `radios` must not be null. Rows sharing one exclusive group show at most one checked radio
// between them.
ModelRow::ModelRow(QButtonGroup* radios, QWidget* parent) : QWidget(parent) {
    setAccessibleRole(this, QAccessible::ListItem);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(10);
    m_radio = new QRadioButton(this);
    radios->addButton(m_radio);
    layout->addWidget(m_radio, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = new QLabel(this);
    m_name->setTextFormat(Qt::PlainText);
    // Ignored lets a long name be cut off instead of widening the row; the stretch below gives the
    // texts the spare width.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_hint = new QLabel(this);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(m_name);
    texts->addWidget(m_hint);
    layout->addLayout(texts, 1);
    m_badges = new QHBoxLayout;
    m_badges->setSpacing(6);
    layout->addLayout(m_badges);
    m_loadSettings = new QToolButton(this);
    m_loadSettings->setAutoRaise(true);
    m_loadSettings->setIconSize(QSize(20, 20));
    layout->addWidget(m_loadSettings, 0, Qt::AlignVCenter);
    m_more = new QToolButton(this);
    m_more->setAutoRaise(true);
    m_more->setIconSize(QSize(20, 20));
    m_menu = new QMenu(m_more);
    layout->addWidget(m_more, 0, Qt::AlignVCenter);

    // The state decides the selection: the radio only asks, the next render checks it.
    connect(m_radio, &QRadioButton::clicked, this, [this] {
        if (m_shown && selectable()) Q_EMIT selectRequested(m_shown->model.id);
    });
    // Opened by hand rather than as the button's menu, which would draw an arrow beside the dots.
    connect(m_more, &QToolButton::clicked, this,
            [this] { m_menu->popup(m_more->mapToGlobal(QPoint(0, m_more->height()))); });
    connect(m_loadSettings, &QToolButton::clicked, this, [this] {
        if (m_shown) Q_EMIT loadSettingsRequested(m_shown->model.id);
    });
}

// A true result also guarantees that m_shown is set, which mouseReleaseEvent relies on.
bool ModelRow::selectable() const {
    if (!m_shown || m_shown->status != EngineStatus::stopped) return false;
    const ModelKind kind = modelKindOf(m_shown->model);
    return kind != ModelKind::embedding && kind != ModelKind::image;
}

// Returns the row's last control, to be passed as `after` to the next row so that Tab runs through
// the list. A null `after` starts the chain at the radio.
QWidget* ModelRow::chainTabOrder(QWidget* after) {
    QWidget* last = after;
    for (QWidget* control :
         {static_cast<QWidget*>(m_radio), static_cast<QWidget*>(m_loadSettings), static_cast<QWidget*>(m_more)}) {
        if (last) QWidget::setTabOrder(last, control);
        last = control;
    }
    return last;
}

// Tells whether it redrew. An unset m_shown equals no state, so the first call draws. It is stored
// first because redraw() reads it.
bool ModelRow::show(const Shown& shown) {
    if (m_shown == shown) return false;
    m_shown = shown;
    redraw();
    return true;
}

// Makes the whole row a target: labels pass their clicks up, while the buttons keep theirs. A
// release outside the row, after dragging away, selects nothing.
void ModelRow::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && selectable()) {
        Q_EMIT selectRequested(m_shown->model.id);
    }
}

// Needs m_shown to be set, and rebuilds everything that depends on it.
void ModelRow::redraw() {
    ++m_redraws;
    const Shown& shown = *m_shown;
    const LocalModel& model = shown.model;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const ModelKind kind = modelKindOf(model);
    const bool external = model.source == ModelSource::external;
    const bool stopped = shown.status == EngineStatus::stopped;

    // Names carry the id and are set on each redraw, since show() may bring another model.
    setObjectName(QStringLiteral("model-row-") + model.id);
    m_radio->setObjectName(QStringLiteral("model-radio-") + model.id);
    m_radio->setAccessibleName(model.name);
    // setChecked does not emit clicked, so drawing sends no selectRequested.
    m_radio->setChecked(shown.selected);
    m_radio->setEnabled(selectable());
    setAccessibleName(model.name);

    m_name->setText(model.name);
    applyTextStyle(m_name, theme, theme.text.bodyLarge.withWeight(shown.selected ? 600 : 400), theme.onSurface);
    m_hint->setText(modelHintText(l10n, model, shown.speed));
    m_hint->setObjectName(QStringLiteral("model-hint-") + model.id);
    applyTextStyle(m_hint, theme, theme.text.bodySmall, theme.colors.muted);

    // takeAt hands over the layout item but not its widget, so both are released here; otherwise
    // old badges would stay as children of the row.
    while (QLayoutItem* item = m_badges->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // Embedding takes precedence over MoE. Missing expert counts read as 0, so 0 or 1 gives no
    // badge and 8 does. Vision is tested apart and can join either.
    if (kind == ModelKind::embedding) {
        m_badges->addWidget(
            new StatusPill({.text = l10n.embeddingBadge(), .key = QStringLiteral("badge-embedding")}, this));
    } else if (model.meta && model.meta->experts.value_or(0) > 1) {
        m_badges->addWidget(new StatusPill({.text = QStringLiteral("MoE"), .key = QStringLiteral("badge-moe")}, this));
    }
    if (model.vision()) {
        m_badges->addWidget(new StatusPill({.text = l10n.visionBadge(), .key = QStringLiteral("badge-vision")}, this));
    }

    const bool loadSettings = kind != ModelKind::embedding && !external;
    m_loadSettings->setVisible(loadSettings);
    m_loadSettings->setObjectName(QStringLiteral("load-settings-") + model.id);
    m_loadSettings->setToolTip(l10n.loadSettingsTitle());
    m_loadSettings->setAccessibleName(l10n.loadSettingsTitle());
    // Changed load options show in the list by the strong colour.
    const QColor ink = model.load.isDefault() ? theme.onSurfaceVariant : theme.scheme.primary;
    m_loadSettings->setIcon(QIcon(appIcon(AppIcon::settings, ink, 20, devicePixelRatioF())));

    m_more->setObjectName(QStringLiteral("model-menu-") + model.id);
    m_more->setToolTip(l10n.chatMore());
    m_more->setAccessibleName(l10n.chatMore());
    m_more->setIcon(QIcon(appIcon(AppIcon::more, theme.onSurfaceVariant, 20, devicePixelRatioF())));
    // Deletes the menu's own actions and their connections with them, so entries do not pile up.
    m_menu->clear();
    // Copied because the triggered handlers run after this method's locals are gone.
    const QString id = model.id;
    auto entry = [&](const QString& value, const QString& label, bool enabled) {
        QAction* action = m_menu->addAction(label);
        action->setObjectName(value);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, [this, id, value] { Q_EMIT menuChosen(id, value); });
    };
    // At most one projector entry appears, and it is enabled while the engine is stopped. Removal
    // stays enabled in any state.
    if (!external && !model.projectorPath) entry(QStringLiteral("add-mmproj"), l10n.addProjector(), stopped);
    if (!external && model.projectorPath) entry(QStringLiteral("drop-mmproj"), l10n.removeProjector(), stopped);
    entry(QStringLiteral("remove"), l10n.removeModel(), true);
}

}  // namespace vorblen
