/*
 * Builds every widget of the update dialog once, then shows, hides and refills them from one
 * UpdateState at a time. Clicks go out to the controller, whose changed signal brings the new
 * state back into render, so no handler here edits the view itself. applyTheme sets the base fonts
 * and colours and render adjusts the status line on top of them, so render has to follow whenever
 * applyTheme has run. openUpdateDialog starts a check if the stage calls for one, places the
 * dialog in an overlay route and waits for that route to end.
 */
#include "app/features/update/update_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/async/detach.h"
#include "app/features/update/update_pill.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kBytesInGiB = 1073741824;
// A maximum, not a fixed height: longer notes scroll inside their area.
constexpr int kNotesHeight = 200;

QLabel* wrappedLabel(QWidget* parent, const char* key) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(key));
    label->setWordWrap(true);
    return label;
}

QPushButton* actionButton(QWidget* parent, const char* key) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(key));
    return button;
}

}  // namespace

// Adding kMiB - 1 before the integer division rounds up: 1048577 bytes give 2 MB and a single byte
// gives 1 MB, while 0 stays 0 MB. From kBytesInGiB on the division is in floating point, so
// 1610612736 bytes give 1.5 GB.
QString updateSizeText(qint64 bytes) {
    if (bytes < kBytesInGiB) return QString::number((bytes + kMiB - 1) / kMiB) + QStringLiteral(" MB");
    return QString::number(static_cast<double>(bytes) / static_cast<double>(kBytesInGiB), 'f', 1) +
           QStringLiteral(" GB");
}

// The controller may be null: each handler checks for it, and a default UpdateState is rendered
// instead. It is held in a QPointer, so the same checks also cover a controller deleted while the
// dialog is open.
UpdateDialog::UpdateDialog(UpdateController* controller, QWidget* parent) : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("update-dialog"));
    setFixedWidth(kWidth);
    markDialogCard(this);
    setAccessibleRole(this, QAccessible::Dialog);

    m_icon = new QLabel(this);
    m_icon->setFixedSize(40, 40);
    m_title = wrappedLabel(this, "update-title");

    m_spinner = new Spinner(this);
    m_status = wrappedLabel(this, "update-status");
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(m_spinner);
    statusRow->addWidget(m_status, 1);

    m_notes = wrappedLabel(this, "update-notes");
    // The notes come from the manifest. Plain text shows anything in them that resembles markup
    // literally, where QLabel's default would guess the format and might render it as rich text.
    m_notes->setTextFormat(Qt::PlainText);
    m_notes->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_notesArea = new QScrollArea(this);
    m_notesArea->setWidget(m_notes);
    // The label follows the width of the viewport, which its word wrap needs; otherwise the area
    // would leave the label at its own size.
    m_notesArea->setWidgetResizable(true);
    m_notesArea->setFrameShape(QFrame::NoFrame);
    m_notesArea->setMaximumHeight(kNotesHeight);
    m_notesArea->setFocusPolicy(Qt::NoFocus);
    m_notesArea->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget, which switches the label's background filling on. With both the
    // viewport and the label unfilled, the card drawn in paintEvent shows through behind the
    // notes.
    m_notes->setAutoFillBackground(false);
    m_size = wrappedLabel(this, "update-size");
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("update-progress"));
    m_progress->setTextVisible(false);
    m_progressText = wrappedLabel(this, "update-progress-text");
    m_ready = wrappedLabel(this, "update-ready");
    m_problem = wrappedLabel(this, "update-problem");

    m_auto = new QCheckBox(this);
    m_auto->setObjectName(QStringLiteral("update-auto"));
    m_autoHint = wrappedLabel(this, "update-auto-hint");

    m_openPage = actionButton(this, "update-open-page");
    m_dismiss = actionButton(this, "update-dismiss");
    m_download = actionButton(this, "update-download");
    m_download->setDefault(true);
    m_cancel = actionButton(this, "update-cancel");
    m_install = actionButton(this, "update-install");
    m_install->setDefault(true);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    // Download and install are the filled buttons. render never shows both at once, so at most one
    // filled action is visible in any stage.
    for (auto* button : {m_openPage, m_dismiss, m_download, m_cancel, m_install}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        setButtonKind(button, button == m_download || button == m_install ? ButtonKind::filled : ButtonKind::outlined);
        actions->addWidget(button);
    }

    // The kit dialog's measures: icon, title, the rest, and the actions 24 below.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(8);
    layout->addWidget(m_icon, 0, Qt::AlignLeft);
    layout->addSpacing(8);
    layout->addWidget(m_title);
    layout->addLayout(statusRow);
    layout->addWidget(m_notesArea);
    layout->addWidget(m_size);
    layout->addWidget(m_progress);
    layout->addWidget(m_progressText);
    layout->addWidget(m_ready);
    layout->addWidget(m_problem);
    layout->addWidget(m_auto);
    layout->addWidget(m_autoHint);
    layout->addSpacing(16);
    layout->addLayout(actions);

    // Only emits the signal: closing is left to whoever opened the dialog, and nothing is
    // cancelled here, so a running download is not stopped by this handler.
    connect(m_dismiss, &QPushButton::clicked, this, &UpdateDialog::closeRequested);
    // Each intent goes to the controller, which never fails; the dialog only renders its states.
    connect(m_download, &QPushButton::clicked, this, [this] {
        // A slot cannot await the task, so it is handed to detach; progress and outcome come back
        // through the controller's changed signal.
        if (m_controller) detach(m_controller->download(), QStringLiteral("update download"));
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_controller) m_controller->cancelDownload();
    });
    connect(m_install, &QPushButton::clicked, this, [this] {
        if (m_controller) detach(m_controller->install(), QStringLiteral("update install"));
    });
    // toggled also fires when code changes the box, so render blocks the signal while it sets the
    // stored value. Otherwise showing a state would write the setting back to the controller.
    connect(m_auto, &QCheckBox::toggled, this, [this](bool on) {
        if (m_controller) detach(m_controller->setAutoCheck(on), QStringLiteral("update weekly check"));
    });
    connect(m_openPage, &QPushButton::clicked, this, [this] {
        // The page address is part of the check's result and the settings belong to the service,
        // so without either there is nothing to open. The address itself is optional too and is
        // tested below.
        if (!m_controller || !m_controller->service() || !m_controller->state().result) return;
        const auto& page = m_controller->state().result->manifest.page;
        if (page)
            m_controller->openAddress(
                localizedSitePage(*page, L10nContext::lang(this), m_controller->service()->settings()));
    });
    if (m_controller) {
        connect(m_controller.data(), &NotifierBase::changed, this, [this] {
            if (m_controller) render(m_controller->state());
        });
    }
    applyTheme();
    render(m_controller ? m_controller->state() : UpdateState{});
}

void UpdateDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) render(m_controller ? m_controller->state() : UpdateState{});
    // applyTheme puts the status line back to its normal colour and weight, so the current state
    // is rendered again to restore the error colour or the bold offer.
    if (event->type() == QEvent::PaletteChange) {
        applyTheme();
        render(m_controller ? m_controller->state() : UpdateState{});
    }
}

void UpdateDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintDialogCard(painter, rect(), appThemeOf(this));
}

void UpdateDialog::applyTheme() {
    const AppTheme& theme = appThemeOf(parentWidget() ? parentWidget() : this);
    m_icon->setPixmap(dialogIconDisc(theme, AppIcon::refresh, false, devicePixelRatioF()));
    const auto paint = [](QWidget* widget, const QFont& font, const QColor& color) {
        widget->setFont(font);
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        widget->setPalette(palette);
    };
    paint(m_title, theme.fontFor(theme.text.titleLarge), theme.onSurface);
    for (QLabel* label : {m_status, m_ready}) paint(label, theme.fontFor(theme.text.bodyMedium), theme.onSurface);
    for (QLabel* label : {m_notes, m_size, m_progressText})
        paint(label, theme.fontFor(theme.text.bodyMedium), theme.onSurfaceVariant);
    paint(m_problem, theme.fontFor(theme.text.bodyMedium), theme.error);
    paint(m_auto, theme.fontFor(theme.text.bodyMedium), theme.onSurface);
    paint(m_autoHint, theme.fontFor(theme.text.bodySmall), theme.onSurfaceVariant);
}

// An empty string means there is no problem to show; render relies on that to choose the status
// text and to hide the problem line.
QString UpdateDialog::problemText(const std::optional<UpdateProblem>& problem) const {
    if (!problem) return {};
    const AppLocalizations& texts = updateScreenTexts(this);
    switch (*problem) {
        case UpdateProblem::unavailable:
            return texts.updateUnavailable();
        case UpdateProblem::offline:
            return texts.updateOffline();
        case UpdateProblem::invalid:
            return texts.updateInvalid();
        case UpdateProblem::notWritable:
            return texts.updateNotWritable();
        case UpdateProblem::browser:
            return texts.updateBrowserFailed();
        case UpdateProblem::other:
            return texts.updateFailed();
    }
    // Reached only by a value outside the cases above. Leaving out a default lets compiler
    // warnings point to an enumerator that is added later without a text.
    return {};
}

// Sets every text too: a language change renders the same state again.
void UpdateDialog::render(const UpdateState& state) {
    using S = UpdateStage;
    const AppLocalizations& texts = updateScreenTexts(this);
    m_title->setText(texts.updateLabel());
    m_ready->setText(texts.updateReady());
    m_auto->setText(texts.updateAuto());
    m_autoHint->setText(texts.updateAutoHint());
    m_openPage->setText(texts.updateOpenPage());
    m_download->setText(texts.updateDownload());
    m_cancel->setText(texts.toolkitText(ToolkitLabel::cancel));
    m_install->setText(texts.updateRestart());
    const QString problem = problemText(state.problem);
    // The version named by the check's result comes first, then the one the service reports, and
    // an empty text if neither is there.
    const QString current = state.result                              ? state.result->current.label()
                            : m_controller && m_controller->service() ? m_controller->service()->current().label()
                                                                      : QString();
    const bool offered = state.stage == S::available || state.stage == S::downloading || state.stage == S::ready ||
                         state.stage == S::installing;

    // Starts from the label's present font to keep the family and size from applyTheme. The weight
    // is set both ways, so bold does not linger once the offer is gone.
    QFont statusFont = m_status->font();
    statusFont.setWeight(offered ? QFont::DemiBold : QFont::Normal);
    m_status->setFont(statusFont);
    {
        const AppTheme& theme = appThemeOf(parentWidget() ? parentWidget() : this);
        QPalette palette = m_status->palette();
        palette.setColor(QPalette::WindowText, state.stage == S::failed ? theme.error : theme.onSurface);
        m_status->setPalette(palette);
    }
    m_spinner->setVisible(state.stage == S::idle || state.stage == S::checking);
    switch (state.stage) {
        case S::idle:
        case S::checking:
            m_status->setText(texts.updateChecking());
            break;
        case S::upToDate:
            m_status->setText(texts.updateUpToDate(current));
            break;
        case S::failed:
            // A failure's reason goes into the status line itself, which is why the separate
            // problem line stays hidden in this stage.
            m_status->setText(problem.isEmpty() ? texts.updateFailed() : problem);
            break;
        default:
            m_status->setText(
                texts.updateAvailable(state.result ? state.result->manifest.version.label() : QString(), current));
    }

    // The result has to hold an available update, not merely exist. The size below reads package
    // without a check of its own, so this condition is also what that access depends on.
    const bool showOffer = state.result && state.result->available() && state.stage != S::failed;
    m_notesArea->setVisible(showOffer);
    m_size->setVisible(showOffer);
    if (showOffer) {
        const UpdateManifest& manifest = state.result->manifest;
        const bool chinese = L10nContext::lang(this) == QLatin1String("zh");
        const QString& first = chinese ? manifest.notesZh : manifest.notesEn;
        const QString& second = chinese ? manifest.notesEn : manifest.notesZh;
        // Notes missing in the preferred language fall back to the other one; the label is empty
        // only when both are.
        m_notes->setText(first.isEmpty() ? second : first);
        m_size->setText(texts.updateSize(updateSizeText(state.result->package->size)));
    }

    const bool downloading = state.stage == S::downloading;
    m_progress->setVisible(downloading);
    m_progressText->setVisible(downloading);
    if (downloading) {
        if (state.total > 0) {
            m_progress->setRange(0, 1000);
            // The bar takes int values, so byte counts are scaled to thousandths in 64-bit
            // arithmetic: 52428800 of 209715200 bytes give 250. The clamp keeps the bar full if
            // more arrives than announced, and the test on total rules out a division by zero.
            m_progress->setValue(static_cast<int>(std::clamp<qint64>(state.received * 1000 / state.total, 0, 1000)));
        } else {
            m_progress->setRange(0, 0);  // a running bar
        }
        m_progressText->setText(updateSizeText(state.received) + QStringLiteral(" / ") + updateSizeText(state.total));
    }
    m_ready->setVisible(state.stage == S::ready);
    // Outside the failed stage a problem appears beside the offer, so the user can still see and
    // act on the update.
    m_problem->setVisible(!problem.isEmpty() && state.stage != S::failed);
    m_problem->setText(problem);

    {
        const QSignalBlocker quiet(m_auto);  // rendering is not the user's choice
        m_auto->setChecked(state.autoCheck);
    }

    // The offline and unavailable problems are left out, so they do not bring up the button for
    // the page.
    const bool pageProblem = state.problem == UpdateProblem::notWritable || state.problem == UpdateProblem::invalid ||
                             state.problem == UpdateProblem::browser || state.problem == UpdateProblem::other;
    m_openPage->setVisible(pageProblem && state.result && state.result->manifest.page.has_value());
    // Later while a download or an install is waiting for the user's decision, Close in the other
    // stages.
    m_dismiss->setText(state.stage == S::available || state.stage == S::ready ? texts.updateLater()
                                                                              : texts.toolkitText(ToolkitLabel::close));
    m_download->setVisible(state.stage == S::available);
    m_cancel->setVisible(downloading);
    m_install->setVisible(state.stage == S::ready || state.stage == S::installing);
    // The button stays in place during the install but is disabled, so a second click cannot start
    // another one.
    m_install->setEnabled(state.stage != S::installing);

    // Comes last because the accessible names are copied from the texts set above. The loop also
    // reaches the checkbox, which is a QAbstractButton like the push buttons.
    setAccessibleName(m_title->text());
    setAccessibleDescription(m_status->text());
    m_progress->setAccessibleName(m_progressText->text());
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) button->setAccessibleName(button->text());
}

// The controller must not be null here, unlike in the dialog's constructor. In the stages not
// tested below no new check starts, so reopening the dialog during a download simply shows its
// progress.
QCoro::Task<> openUpdateDialog(QWidget* context, UpdateController* controller) {
    const UpdateStage stage = controller->state().stage;
    if (stage == UpdateStage::idle || stage == UpdateStage::upToDate || stage == UpdateStage::failed) {
        // Not awaited: the dialog shows the checking state at once.
        detach(controller->check(false), QStringLiteral("update check"));
    }
    // The dialog is created as a child of the route's barrier, which therefore owns it. Its close
    // request is wired to the route's dismiss, and that is how the Later or Close button ends the
    // wait below.
    auto shown = showAppDialog(context, [controller](DialogRoute& route) -> QWidget* {
        auto* dialog = new UpdateDialog(controller, route.barrier());
        QObject::connect(dialog, &UpdateDialog::closeRequested, &route, &DialogRoute::dismiss);
        return dialog;
    });
    co_await std::move(shown);
}

}  // namespace vorblen
