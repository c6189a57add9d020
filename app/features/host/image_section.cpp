/*
 * Shows the image service and the image models on the host page and lets the user start, stop, set
 * up, import and remove. Change signals of the host, image and performance controllers all lead to
 * renderFromControllers; render then reduces their states to one Shown value, and only a value
 * that differs from the last one makes rebuild replace the whole content. buildServiceCard and
 * buildModelRow read m_shown, so it is set before they run. Clicks go to the controllers, some by
 * way of the coroutines importFlow and pickEngineFlow, which check after each wait for a picker
 * that the section still exists.
 */
#include "app/features/host/image_section.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/image_setup_dialog.h"
#include "app/features/host/model_row.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/section_label.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

#ifdef Q_OS_WIN
// Has to stay in lower case, because isImageEngineFile lower-cases the picked name before it
// compares.
const QString kEngineFileName = QStringLiteral("sd-server.exe");
const QStringList kEngineExtensions{QStringLiteral("exe")};
#else
// Executables have no extension here: the picker shows every file and the name decides.
const QString kEngineFileName = QStringLiteral("sd-server");
const QStringList kEngineExtensions{};
#endif

const QString kPartJoin = QStringLiteral(" \u00b7 ");

// The switch has no default, so a compiler can warn when a new error lacks its text. The empty
// string at the end only serves a value outside the listed ones.
QString imageErrorText(const AppLocalizations& l10n, ImageError error) {
    switch (error) {
        case ImageError::noEngine:
            return l10n.imageErrorNoEngineP();
        case ImageError::missingComponents:
            return l10n.imageErrorMissing();
        case ImageError::startFailed:
            return l10n.imageErrorStart();
        case ImageError::modelMissing:
            return l10n.errorModelMissing();
    }
    return {};
}

// Joins the labels into one argument of the text: two labels A and B arrive as "A、B". The caller
// skips this for an empty list.
QString missingLine(const AppLocalizations& l10n, const std::vector<ImageComponent>& missing) {
    QStringList labels;
    for (ImageComponent component : missing) labels << componentLabel(l10n, component);
    // The ideographic comma in every language.
    return l10n.imageMissingComponents(labels.join(QChar(0x3001)));
}

}  // namespace

// Only the file name counts, in any case and in any folder: where the name is "sd-server",
// "/opt/x/SD-Server" passes and "/opt/sd-server/run" does not. Neither existence nor content is
// looked at.
bool isImageEngineFile(const QString& path) {
    return QFileInfo(path).fileName().toLower() == kEngineFileName;
}

// The texts come from the parent, so it must already be in a tree that provides them. All three
// controllers share one slot, which reads every state afresh, so it does not matter which of them
// changed or in what order. The call at the end draws the first content without waiting for a
// signal.
ImageSection::ImageSection(AppScope& scope, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_host(&scope.read(hostControllerProvider)),
      m_images(&scope.read(imageControllerProvider)),
      m_perf(&scope.read(perfMonitorProvider)) {
    setObjectName(QStringLiteral("image-section"));
    setAccessibleName(L10nContext::l10n(parent).imageSection());
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    if (m_host) connect(m_host, &HostController::changed, this, &ImageSection::renderFromControllers);
    if (m_images) connect(m_images, &ImageController::changed, this, &ImageSection::renderFromControllers);
    if (m_perf) connect(m_perf, &PerfMonitor::changed, this, &ImageSection::renderFromControllers);
    renderFromControllers();
}

void ImageSection::renderFromControllers() {
    // A section the shell let go (for a new language) waits outside the tree for its deletion.
    if (!scopeLocaleOf(this)) return;
    // All three are needed for a consistent picture. Once one is gone, the content drawn last
    // stays as it is.
    if (m_host && m_images && m_perf) render(m_host->state(), m_images->state(), m_perf->state(), m_images->engine());
}

// Copies just what the section displays into Shown. Whatever affects the look has to be in there,
// because the comparison below decides from it alone whether to redraw.
void ImageSection::render(const HostState& host, const ImageState& image, const PerfState& perf,
                          const std::optional<QString>& engine) {
    Shown shown;
    for (const LocalModel& model : host.models) {
        if (modelKindOf(model) == ModelKind::image) shown.models.push_back(model);
    }
    // Without loaded settings nothing counts as selected, so no radio is checked and Start stays
    // disabled.
    shown.selected = host.settings ? host.settings->selectedImageModelId : std::nullopt;
    shown.image = image;
    // The name comes from the full model list. If the running model is no longer listed there,
    // runningName stays empty and the service title gets an empty name.
    if (image.runningModelId) {
        if (const std::optional<LocalModel> running = host.model(*image.runningModelId))
            shown.runningName = running->name;
    }
    // Only the running service shows its last image.
    if (image.status == ImageServiceStatus::running) shown.lastImage = perf.lastImage;
    shown.engine = engine;
    // Stops here for changes that alter nothing on show, such as a new performance reading.
    // Rebuilding each time would close an open row menu and replace the button under the pointer.
    if (m_shown == shown) return;
    // Stored before rebuild, which reads it through m_shown.
    m_shown = shown;
    rebuild();
}

// Throws the content away and builds it anew from m_shown, so no widget has to be updated in
// place. What must survive is carried over by hand, which here is the keyboard focus.
void ImageSection::rebuild() {
    QWidget* focused = QApplication::focusWidget();
    // Remembers the focused widget by its object name, and only if it lies inside the old content.
    // Otherwise the key stays empty, so that a redraw does not pull the focus away from another
    // part of the window.
    const QString focusKey =
        focused && m_content && m_content->isAncestorOf(focused) ? focused->objectName() : QString();
    // The rebuild may be running inside a click handler of a button in this content, so the old
    // widget is deleted later from the event loop. It stays in m_layout until then, and hiding it
    // keeps it from taking room beside the new one.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const Shown& shown = *m_shown;
    m_content = new QWidget(this);
    auto* layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new SectionLabel(l10n.imageSection(), QMargins(4, 0, 4, 0), m_content));
    layout->addWidget(buildServiceCard());
    if (shown.image.error) {
        // The banner's callback holds a guarded copy, so it does nothing once the controller is
        // gone.
        QPointer<ImageController> images = m_images;
        layout->addWidget(new StatusBanner({.tone = BannerTone::error,
                                            .text = imageErrorText(l10n, *shown.image.error),
                                            .action = BannerAction{actionDismissText(l10n),
                                                                   [images] {
                                                                       if (images) images->dismissError();
                                                                   },
                                                                   QStringLiteral("image-dismiss-error")},
                                            .key = QStringLiteral("image-error")},
                                           m_content));
    }
    QPushButton* import = keyedButton(m_content, ButtonKind::outlined, l10n.importImageModel(),
                                      QStringLiteral("import-image-model"), AppIcon::add);
    connect(import, &QPushButton::clicked, this,
            [this] { detach(importFlow(), QStringLiteral("image model import")); });
    layout->addWidget(import, 0, Qt::AlignLeft);

    auto* card = new SurfaceCard(
        {.padding = shown.models.empty() ? QMargins(18, 14, 18, 14) : QMargins(0, 4, 0, 4),
         .key = shown.models.empty() ? QStringLiteral("image-models-empty") : QStringLiteral("image-models")},
        m_content);
    card->setAccessibleName(l10n.imageSection());
    card->body()->setSpacing(0);
    if (shown.models.empty()) {
        QLabel* steps = styledLabel(card, l10n.noImageModels(), theme.text.bodyMedium, LabelTone::muted);
        steps->setObjectName(QStringLiteral("image-models-steps"));
        steps->setWordWrap(true);
        card->body()->addWidget(steps);
    } else {
        // Each radio sits in a row widget of its own, and Qt's automatic exclusivity only covers
        // radios of the same parent. The group joins them across rows and must exist before
        // buildModelRow adds to it. As a child of the card it goes with the old content.
        m_radios = new QButtonGroup(card);
        m_radios->setExclusive(true);
        // Starting counts as busy too, so the model cannot be switched between the click on Start
        // and the running service.
        const bool busy = shown.image.status != ImageServiceStatus::stopped;
        for (size_t i = 0; i < shown.models.size(); ++i) {
            if (i > 0) card->body()->addWidget(dividerLine(card));
            card->body()->addWidget(buildModelRow(shown.models[i], busy, card));
        }
    }
    layout->addWidget(card);
    m_layout->addWidget(m_content);
    // A child created under a parent that is already on screen starts out hidden. Showing it now
    // lets the focus move into it right below.
    m_content->show();
    // Looks only in the new content, so the old widget of the same name, still waiting for its
    // deletion, is not found. After a click on Start the key is "start-image"; if a spinner has
    // taken that place, nothing matches and no focus is set.
    if (!focusKey.isEmpty()) {
        if (auto* again = m_content->findChild<QWidget*>(focusKey); again && again->isEnabled())
            again->setFocus(Qt::OtherFocusReason);
    }
}

// One row: the state's dot, then the title over a detail line, then the one control that fits the
// state. It reads m_shown and parents the card to m_content, so rebuild has to have made both.
QWidget* ImageSection::buildServiceCard() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const Shown& shown = *m_shown;
    const ImageState& image = shown.image;
    auto* card =
        new SurfaceCard({.padding = QMargins(18, 14, 18, 14), .key = QStringLiteral("image-service-card")}, m_content);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    QColor dot = theme.colors.muted;
    QString title;
    // Also used while starting. An unknown name becomes an empty string in the title.
    const QString running = shown.runningName.value_or(QString());
    switch (image.status) {
        case ImageServiceStatus::running:
            dot = theme.colors.success;
            title = l10n.serviceRunning(running);
            break;
        case ImageServiceStatus::starting:
            dot = theme.colors.warning;
            title = l10n.serviceStarting(running);
            break;
        case ImageServiceStatus::stopped:
            title = l10n.imageServiceStopped();
            break;
    }
    card->setAccessibleName(title);
    row->addWidget(new StatusDot(dot, card), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* titleLabel = styledLabel(card, title, theme.text.titleMedium.withWeight(600));
    titleLabel->setObjectName(QStringLiteral("image-service-title"));
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);

    const bool isRunning = image.status == ImageServiceStatus::running;
    QStringList parts;
    // The first part names where the work happens. A running service with a known device shows
    // that device, and an empty device string means the CPU. In the other cases it is the folder
    // of the engine, "/opt/sd" for "/opt/sd/sd-server", or the note that no engine is set.
    if (isRunning && image.device) {
        parts << l10n.imageDeviceAt(image.device->isEmpty() ? l10n.imageDeviceCpu() : *image.device);
    } else if (shown.engine) {
        parts << l10n.imageEngineAt(QDir::toNativeSeparators(QFileInfo(*shown.engine).absolutePath()));
    } else {
        parts << l10n.imageEngineMissingP();
    }
    // The optional parts follow in a fixed order: the device that failed, the queue when it is
    // above 0, and the last image. The queue does not depend on the running state.
    if (isRunning && image.failedDevice) parts << l10n.llmDeviceFellBack(*image.failedDevice);
    if (image.pending > 0) parts << l10n.imageQueue(image.pending);
    if (isRunning && shown.lastImage) {
        // The count is divided by 1000 and shown with one decimal, so 12340 gives "12.3".
        const double seconds = static_cast<double>(shown.lastImage->duration.count()) / 1000.0;
        parts << l10n.imageLast(shown.lastImage->width, shown.lastImage->height, QString::number(seconds, 'f', 1));
    }
    auto* detailLine = new QHBoxLayout;
    detailLine->setSpacing(6);
    // Wrapped rather than cut: at the page's readable width one line would hide the timing.
    QLabel* detail = styledLabel(card, parts.join(kPartJoin), theme.text.bodySmall, LabelTone::muted);
    detail->setObjectName(QStringLiteral("image-service-detail"));
    detail->setWordWrap(true);
    detailLine->addWidget(detail, 1);
    const bool stopped = image.status == ImageServiceStatus::stopped;
    if (shown.engine) {
        QPushButton* change =
            keyedButton(card, ButtonKind::text, l10n.changeImageEngine(), QStringLiteral("change-image-engine"));
        // The engine can only be changed while the service is stopped. The button stays in place
        // but disabled otherwise.
        change->setEnabled(stopped);
        // Compact: the detail line before it keeps the room.
        change->setFixedWidth(change->fontMetrics().horizontalAdvance(change->text()) + 20);
        connect(change, &QPushButton::clicked, this,
                [this] { detach(pickEngineFlow(), QStringLiteral("image engine choice")); });
        detailLine->addWidget(change, 0, Qt::AlignTop);
    }
    texts->addLayout(detailLine);
    row->addLayout(texts, 1);

    QPointer<ImageController> images = m_images;
    // The order of the branches matters. A stopped service without an engine offers the choice of
    // one instead of Start; the next branch can then rely on an engine being set. While starting
    // there is only a spinner, and what remains is the running state with Stop.
    if (stopped && !shown.engine) {
        QPushButton* choose = keyedButton(card, ButtonKind::filled, l10n.chooseImageEngine(),
                                          QStringLiteral("choose-image-engine"), AppIcon::folder);
        connect(choose, &QPushButton::clicked, this,
                [this] { detach(pickEngineFlow(), QStringLiteral("image engine choice")); });
        row->addWidget(choose, 0, Qt::AlignVCenter);
    } else if (stopped) {
        QPushButton* start = keyedButton(card, ButtonKind::filled, l10n.startServing(), QStringLiteral("start-image"));
        // The stored id alone is not enough: if the settings still name model "a" but the image
        // models on show are "b" and "c", Start stays disabled.
        const bool selectable =
            shown.selected && std::any_of(shown.models.begin(), shown.models.end(),
                                          [&](const LocalModel& model) { return model.id == *shown.selected; });
        start->setEnabled(selectable);
        // Captures the guarded pointer and checks it at the click, since the controller may be
        // gone by then.
        connect(start, &QPushButton::clicked, this, [images] {
            if (images) detach(images->start(), QStringLiteral("image service start"));
        });
        row->addWidget(start, 0, Qt::AlignVCenter);
    } else if (image.status == ImageServiceStatus::starting) {
        auto* spinner = new Spinner(card, 20);
        spinner->setObjectName(QStringLiteral("image-service-progress"));
        row->addWidget(spinner, 0, Qt::AlignVCenter);
    } else {
        QPushButton* stop = keyedButton(card, ButtonKind::outlined, l10n.stopServing(), QStringLiteral("stop-image"));
        connect(stop, &QPushButton::clicked, this, [images] {
            if (images) detach(images->stop(), QStringLiteral("image service stop"));
        });
        row->addWidget(stop, 0, Qt::AlignVCenter);
    }
    card->body()->addLayout(row);
    return card;
}

// Builds one row: radio, name over hint and missing parts, setup button, menu. The object names
// end in the model's id, which lets rebuild return the focus to the same model even if its row has
// moved. m_radios must be set before the call.
QWidget* ImageSection::buildModelRow(const LocalModel& model, bool busy, QWidget* parent) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const ImageSetup setup = model.imageOrDefault();
    // What is missing depends on the architecture, and the result is used twice: for the red line
    // under the hint and for the colour of the setup icon.
    const std::vector<ImageComponent> missing = setup.missing(model.architecture);
    // The click handlers capture this copy and not the model, which belongs to m_shown and is
    // replaced by the next differing render.
    const QString id = model.id;

    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("image-model-row-") + id);
    row->setAccessibleName(model.name);
    setAccessibleRole(row, QAccessible::ListItem);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(10);
    auto* radio = new QRadioButton(row);
    radio->setObjectName(QStringLiteral("image-radio-") + id);
    radio->setAccessibleName(model.name);
    radio->setChecked(m_shown->selected == id);
    radio->setEnabled(!busy);
    m_radios->addButton(radio);
    // Uses clicked, which answers the user's action only. The toggled signal would also fire for
    // the radio that loses its mark when another one is chosen.
    connect(radio, &QRadioButton::clicked, this, [this, id] {
        // The state decides: a running or starting service keeps its model.
        if (!m_host || !m_images || m_images->state().status != ImageServiceStatus::stopped) return;
        detach(m_host->selectImageModel(id), QStringLiteral("image model selection"));
    });
    layout->addWidget(radio, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new OneLineLabel(row);
    name->setObjectName(QStringLiteral("image-model-name-") + id);
    applyTextStyle(name, theme, theme.text.bodyLarge.withWeight(m_shown->selected == id ? 600 : 400), theme.onSurface);
    name->setTextFormat(Qt::PlainText);
    // With Ignored the layout disregards the text's own width, so a long name cannot widen the
    // row. OneLineLabel then cuts it to the width it gets. The hint below has the same policy but
    // no ellipsis.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setFullText(model.name);
    texts->addWidget(name);
    // Size, architecture if known, picture size and steps. A width of 512 and a height of 768 read
    // "512×768".
    QStringList parts{formatBytes(model.size)};
    if (model.architecture && !model.architecture->isEmpty()) parts << *model.architecture;
    parts << QStringLiteral("%1\u00d7%2").arg(setup.width).arg(setup.height) << l10n.imageStepsShort(setup.steps);
    QLabel* hint = styledLabel(row, parts.join(kPartJoin), theme.text.bodySmall, LabelTone::muted);
    hint->setObjectName(QStringLiteral("image-model-hint-") + id);
    hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(hint);
    if (!missing.empty()) {
        QLabel* line = styledLabel(row, missingLine(l10n, missing), theme.text.bodySmall, LabelTone::danger);
        line->setObjectName(QStringLiteral("image-model-missing-") + id);
        line->setWordWrap(true);
        texts->addWidget(line);
    }
    layout->addLayout(texts, 1);

    auto* tune = new QToolButton(row);
    tune->setObjectName(QStringLiteral("image-setup-") + id);
    tune->setAutoRaise(true);
    tune->setToolTip(l10n.imageSetupTitle());
    tune->setAccessibleName(l10n.imageSetupTitle());
    tune->setIconSize(QSize(20, 20));
    const QColor ink = missing.empty() ? theme.onSurfaceVariant : theme.error;
    tune->setIcon(QIcon(appIcon(AppIcon::settings, ink, 20, devicePixelRatioF())));
    // Puts the condition behind the icon's red ink on the widget as a property, where it can be
    // read without looking at pixels.
    tune->setProperty("missing", !missing.empty());
    connect(tune, &QToolButton::clicked, this,
            [this, id] { detach(showImageSetup(this, m_scope, id), QStringLiteral("image setup")); });
    layout->addWidget(tune, 0, Qt::AlignVCenter);

    auto* more = new QToolButton(row);
    more->setObjectName(QStringLiteral("image-model-menu-") + id);
    more->setAutoRaise(true);
    more->setToolTip(l10n.chatMore());
    more->setAccessibleName(l10n.chatMore());
    more->setIconSize(QSize(20, 20));
    more->setIcon(QIcon(appIcon(AppIcon::more, theme.onSurfaceVariant, 20, devicePixelRatioF())));
    // The menu is a child of its button and is deleted with it when the content is rebuilt.
    auto* menu = new QMenu(more);
    QAction* remove = menu->addAction(l10n.removeModel());
    remove->setObjectName(QStringLiteral("remove"));
    // Removing keeps the file, so it asks nothing.
    connect(remove, &QAction::triggered, this, [this, id] {
        if (m_host) detach(m_host->removeModel(id), QStringLiteral("image model removal"));
    });
    // Opens at the button's lower left corner. popup returns at once, unlike exec, so no nested
    // event loop runs inside the click handler.
    connect(more, &QToolButton::clicked, this,
            [more, menu] { menu->popup(more->mapToGlobal(QPoint(0, more->height()))); });
    layout->addWidget(more, 0, Qt::AlignVCenter);
    return row;
}

// Links the content's Tab stops one after another behind the given widget and returns the last of
// them, so that the caller can chain the next section to it. With a null start the first stop
// found begins the chain, and without content the argument comes back unchanged. A rebuild makes
// new widgets, so the order has to be set again after it.
QWidget* ImageSection::chainTabOrder(QWidget* after) {
    QWidget* last = after;
    if (!m_content) return last;
    for (QWidget* next : focusableInLayoutOrder(m_content)) {
        if (last) QWidget::setTabOrder(last, next);
        last = next;
    }
    return last;
}

// Picks one file, hands it to the host and reports the outcome in a toast. The section can be
// deleted during either wait, so self is checked after both before a member is touched.
QCoro::Task<> ImageSection::importFlow() {
    QPointer self = this;
    const QString title = L10nContext::l10n(this).importImageModel();
    auto picking = m_scope.read(pickersProvider)
                       .files({QStringLiteral("gguf"), QStringLiteral("safetensors"), QStringLiteral("sft"),
                               QStringLiteral("ckpt")},
                              title, false);
    const QStringList picked = co_await std::move(picking);
    // An empty list means nothing was picked, and the flow ends without a message.
    if (!self || picked.isEmpty() || !m_host) co_return;
    const QString path = picked.first();
    auto importing = m_host->importImageModel(path);
    const bool imported = co_await std::move(importing);
    if (!self) co_return;
    // Fetched after the waits and not kept from the start, since the language may have changed in
    // between.
    const AppLocalizations& l10n = L10nContext::l10n(this);
    if (imported) {
        // completeBaseName drops only the last extension, so "flux.q4.gguf" is reported as
        // "flux.q4".
        showToast(this, l10n.importOk(QFileInfo(path).completeBaseName()), AppIcon::checkCircle);
    } else {
        showToast(this, l10n.rejectImageModel(), AppIcon::error);
    }
}

// Serves both the button that chooses an engine and the one that changes it. As in importFlow,
// self is checked after the picker's wait.
QCoro::Task<> ImageSection::pickEngineFlow() {
    QPointer self = this;
    const QString title = L10nContext::l10n(this).chooseImageEngine();
    auto picking = m_scope.read(pickersProvider).files(kEngineExtensions, title, false);
    const QStringList picked = co_await std::move(picking);
    if (!self || picked.isEmpty() || !m_host) co_return;
    // Needed although the picker has a filter: it lets any exe through on Windows and has no
    // extensions to go by elsewhere. A wrong name leaves the stored engine untouched.
    if (!isImageEngineFile(picked.first())) {
        showToast(this, L10nContext::l10n(this).imageEngineWrongFileP(), AppIcon::error);
        co_return;
    }
    auto storing = m_host->setImageEngine(picked.first());
    co_await std::move(storing);
}

}  // namespace vorblen
