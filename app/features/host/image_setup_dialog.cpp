/*
 * Builds the dialog in which one image model's loading, default generation and memory choices are
 * edited. Row handlers hand a change to set(), which replaces the working copy m_setup and calls
 * refresh(); that rebuilds the rows only when shape() gives a new text, so typing a number leaves
 * its field alone. File picking, device listing and saving are coroutines that check after their
 * wait that the dialog still exists before they touch it. Nothing reaches the host controller
 * until save() hands it a copy of m_setup.
 */
#include "app/features/host/image_setup_dialog.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/core/pickers.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/load_rows.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/setting_rows.h"

namespace vorblen {

namespace {

constexpr int kSetupDialogWidth = 640;
constexpr int kSetupDialogHeight = 720;
// The component rows follow this order, whatever order the files have in the setup. An enumerator
// left out here would get no row, even with a file stored for it.
constexpr std::array kAllComponents{ImageComponent::vae, ImageComponent::clipL, ImageComponent::clipG,
                                    ImageComponent::t5xxl, ImageComponent::llm};
// Each name is both the text shown and the value put into the setup, so a changed spelling would
// no longer match a choice stored earlier.
const QStringList kSamplers{QStringLiteral("euler"),     QStringLiteral("euler_a"),       QStringLiteral("heun"),
                            QStringLiteral("dpm2"),      QStringLiteral("dpm++2s_a"),     QStringLiteral("dpm++2m"),
                            QStringLiteral("dpm++2mv2"), QStringLiteral("ipndm"),         QStringLiteral("ipndm_v"),
                            QStringLiteral("lcm"),       QStringLiteral("ddim_trailing"), QStringLiteral("tcd")};
// The value ImageSetup::device holds when the CPU is picked. fillSections also compares against
// it, so that a stored "cpu" is not listed a second time as an unknown device.
const QString kCpu = QStringLiteral("cpu");

using SetupChanges = ImageSetup::Changes;
using ComponentFiles = std::vector<std::pair<ImageComponent, QString>>;

// Takes the first entry for the component. No entry gives nullopt, which the rows treat as no file
// chosen.
std::optional<QString> componentFile(const ImageSetup& setup, ImageComponent component) {
    for (const auto& [slot, path] : setup.components) {
        if (slot == component) return path;
    }
    return std::nullopt;
}

bool contains(const std::vector<ImageComponent>& list, ImageComponent component) {
    return std::find(list.begin(), list.end(), component) != list.end();
}

// Rounded down to whole 64 pixel steps, as the image server takes sizes.
int sizeStep(std::optional<int> typed) {
    // Integer division drops the remainder: 700 / 64 is 10, which gives 640, and 1000 gives 960.
    // An emptied field arrives as nullopt and becomes 512. The row limits 256 and 2048 are
    // themselves multiples of 64, so a size within them is still within them after rounding down.
    return typed ? *typed / 64 * 64 : 512;
}

}  // namespace

QString componentLabel(const AppLocalizations& l10n, ImageComponent component) {
    switch (component) {
        case ImageComponent::vae:
            return QStringLiteral("VAE");
        case ImageComponent::clipL:
            return QStringLiteral("CLIP-L");
        case ImageComponent::clipG:
            return QStringLiteral("CLIP-G");
        case ImageComponent::t5xxl:
            return QStringLiteral("T5-XXL");
        case ImageComponent::llm:
            return l10n.componentLlm();
    }
    // Reached only by a value outside the enumerators listed above; the label is then empty.
    return {};
}

// m_setup is read from m_model, not from the moved-from parameter, so m_model has to stay declared
// before m_setup in the class: members are initialized in declaration order.
ImageSetupDialog::ImageSetupDialog(AppScope& scope, LocalModel model, DialogRoute& route, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_host(&scope.read(hostControllerProvider)),
      m_model(std::move(model)),
      m_route(&route),
      m_setup(m_model.imageOrDefault()) {
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setObjectName(QStringLiteral("image-setup-dialog"));
    setMaximumWidth(kSetupDialogWidth);
    // The widget brings no opaque background of its own; paintEvent draws the card.
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::Dialog);
    setAccessibleName(l10n.imageSetupTitle());
    markDialogCard(this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);
    outer->addWidget(buildHeader());
    outer->addWidget(dividerLine(this));
    m_scroll = dialogScrollArea(this, QStringLiteral("image-setup-content"), l10n.imageSetupTitle());
    outer->addWidget(m_scroll, 1);
    outer->addWidget(dividerLine(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 20, 14);
    footer->setSpacing(8);
    m_reset =
        keyedButton(this, ButtonKind::text, l10n.loadReset(), QStringLiteral("image-setup-reset"), AppIcon::refresh);
    // Reset replaces the whole working copy, component files and device included, but stores
    // nothing: Save is still needed to keep the defaults.
    connect(m_reset, &QPushButton::clicked, this, [this] {
        m_setup = ImageSetup::defaultsFor(m_model.architecture, m_model.name);
        // The number fields show the defaults again.
        m_shownShape.clear();
        // An empty m_shownShape cannot equal shape(), whose text holds at least the dumped JSON,
        // so this call rebuilds the rows even when only numbers differ from the defaults.
        refresh();
    });
    footer->addWidget(m_reset);
    footer->addStretch(1);
    QPushButton* cancel = keyedButton(this, ButtonKind::text, l10n.cancel(), QStringLiteral("image-setup-cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_route) m_route->dismiss();
    });
    footer->addWidget(cancel);
    m_save = keyedButton(this, ButtonKind::filled, l10n.save(), QStringLiteral("image-setup-save"));
    connect(m_save, &QPushButton::clicked, this, [this] { detach(save(), QStringLiteral("image setup save")); });
    footer->addWidget(m_save);
    outer->addLayout(footer);
    // The first fill uses m_close, m_scroll, m_reset and m_save, so it has to come after the
    // header, the content and the footer are built.
    refresh();
    // Started last, because the coroutine runs inside this call up to its first wait and ends in
    // refresh(), which needs the finished widgets. Until the list arrives, the device row offers
    // automatic, CPU and a stored device.
    detach(listGpus(), QStringLiteral("image setup devices"));
}

ImageSetupDialog::~ImageSetupDialog() = default;

// A fixed preferred size that does not depend on the rows; longer content scrolls inside m_scroll.
// The constructor caps the width at the same 640.
QSize ImageSetupDialog::sizeHint() const {
    return {kSetupDialogWidth, kSetupDialogHeight};
}

// Also sets m_close, which rebuildSections needs as the start of the Tab chain, so the header has
// to exist before the first refresh().
QWidget* ImageSetupDialog::buildHeader() {
    const AppTheme& theme = appThemeOf(parentWidget());
    const AppLocalizations& l10n = L10nContext::l10n(parentWidget());
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("image-setup-header"));
    header->setAccessibleName(l10n.imageSetupTitle());
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(20, 18, 14, 14);
    layout->setSpacing(12);
    auto* icon = new QLabel(header);
    icon->setPixmap(dialogIconDisc(theme, AppIcon::image, false, devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    QLabel* title = styledLabel(header, l10n.imageSetupTitle(), theme.text.titleLarge.withWeight(600));
    title->setObjectName(QStringLiteral("image-setup-title"));
    title->setWordWrap(true);
    column->addWidget(title);
    // A model "foo" with the architecture "bar" reads "foo · bar"; with no architecture, or an
    // empty one, the name stands alone.
    QString subtitle = m_model.name;
    if (m_model.architecture && !m_model.architecture->isEmpty())
        subtitle += QStringLiteral(" \u00b7 ") + *m_model.architecture;
    auto* name = new OneLineLabel(header);
    name->setObjectName(QStringLiteral("image-setup-model"));
    applyTextStyle(name, theme, theme.text.bodyMedium, theme.colors.muted);
    // Plain text keeps a model name that contains something like "<b>" from being read as markup.
    name->setTextFormat(Qt::PlainText);
    // Ignored lets the layout make the label narrower than its text, so a long name does not force
    // the dialog wider. The tooltip carries the full text.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setToolTip(subtitle);
    name->setFullText(subtitle);
    column->addWidget(name);
    layout->addLayout(column, 1);
    m_close = dialogCloseButton(header, QStringLiteral("image-setup-close"), l10n.cancel(), m_route);
    layout->addWidget(m_close, 0, Qt::AlignTop);
    return header;
}

// The function gets the current copy and returns a complete new one. The call may replace all
// rows, the one whose handler is running included, so pointers into the pane must not be kept
// across it.
void ImageSetupDialog::set(const std::function<ImageSetup(const ImageSetup&)>& change) {
    m_setup = change(m_setup);
    refresh();
}

// The text is the JSON of a copy with the typed numbers set to zero, followed by the device names.
// Going from 20 to 30 steps therefore gives the same text and no rebuild. A new typed number has
// to be zeroed here too, or its field would be made anew while the user types in it.
QString ImageSetupDialog::shape() const {
    ImageSetup shape = m_setup;
    shape.width = shape.height = shape.steps = 0;
    shape.cfgScale = 0;
    QString text = QString::fromStdString(shape.toJson().dump());
    // The devices are not part of the setup. Without their names here, the arrival of the list
    // would not rebuild the device row.
    for (const GpuDevice& device : m_devices) text += QStringLiteral("|dev=") + device.name;
    return text;
}

void ImageSetupDialog::refresh() {
    const QString now = shape();
    if (now != m_shownShape) {
        m_shownShape = now;
        rebuildSections();
    }
    // Set on each call, with or without a rebuild, because a typed number can change valid() and a
    // running save changes m_saving while the shape stays the same.
    m_save->setEnabled(m_setup.valid() && !m_saving);
}

// Fills a new pane completely, swaps it for the old one and then restores the scroll position, the
// Tab order and the focus. The header and the footer stay as they are.
void ImageSetupDialog::rebuildSections() {
    // The focused control comes back by its key after the rows are made anew.
    QWidget* focused = QApplication::focusWidget();
    // Focus outside the scroll area needs no help, since those widgets are not replaced. A key
    // that is gone after the rebuild, such as the clear button of a file just removed, finds no
    // widget below and the focus is not set.
    const QString focusKey = focused && m_scroll->isAncestorOf(focused) ? focused->objectName() : QString();
    const int scrolled = m_scroll->verticalScrollBar()->value();
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("image-setup-sections"));
    pane->setAccessibleName(L10nContext::l10n(this).imageSetupTitle());
    pane->setAutoFillBackground(false);
    // Built under the dialog first, so that its rows find the theme and texts as they are made.
    pane->setParent(this);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(20, 10, 20, 20);
    layout->setSpacing(10);
    fillSections(pane, layout);
    layout->addStretch(1);
    // The old pane is taken out first because setWidget() would delete it at once, and this method
    // often runs inside the click handler of a button in that pane. deleteLater() waits until
    // control is back in the event loop.
    if (QWidget* old = m_scroll->takeWidget()) old->deleteLater();
    m_scroll->setWidget(pane);
    pane->show();
    // The rows are made after the footer: Tab goes from the close button through them to it.
    QWidget* previous = m_close;
    // Each call links one pair: with the controls a and b the chain is close, a, b, reset. Without
    // any controls, close leads straight to reset.
    for (QWidget* next : focusableInLayoutOrder(pane)) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    QWidget::setTabOrder(previous, m_reset);
    // The scroll bar clamps the value, so a position beyond the end of a shorter pane becomes its
    // last one.
    m_scroll->verticalScrollBar()->setValue(scrolled);
    if (!focusKey.isEmpty()) {
        if (auto* again = pane->findChild<QWidget*>(focusKey)) again->setFocus(Qt::OtherFocusReason);
    }
}

// The rows are a picture of m_setup and m_devices at this moment. Their keys have to be unique and
// the same from one fill to the next, because rebuildSections finds the focused control again by
// its object name.
void ImageSetupDialog::fillSections(QWidget* pane, QVBoxLayout* layout) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The handlers keep copies of this lambda, so it lasts beyond this method. Each handler names
    // only the field it edits; set() applies that to the working copy current at the time of the
    // change, not to the one the row was made from.
    auto change = [this](SetupChanges changes) { set([changes](const ImageSetup& s) { return s.copyWith(changes); }); };
    const std::optional<QString>& architecture = m_model.architecture;

    addSectionHeading(layout, pane, l10n.imageSectionLoading());
    std::vector<QWidget*> loading;
    loading.push_back(new OptionRow(
        {.key = QStringLiteral("image-load-mode"),
         .title = l10n.imageLoadMode(),
         .description = l10n.imageLoadModeHint(),
         .value = QVariant(static_cast<int>(m_setup.mode)),
         .options = optionsOf<int>({{static_cast<int>(ImageLoadMode::full), l10n.imageModeFull()},
                                    {static_cast<int>(ImageLoadMode::diffusion), l10n.imageModeDiffusion()}}),
         .onChanged = onChangedOf<int>([change](int v) { change({.mode = static_cast<ImageLoadMode>(v)}); }),
         .inlineChoice = true},
        pane));
    // A full checkpoint gets no component rows. Switching the mode names only the mode as changed,
    // so files already chosen stay in the working copy and show again when the mode goes back.
    if (m_setup.mode == ImageLoadMode::diffusion) {
        const std::vector<ImageComponent> used = ImageSetup::usedBy(architecture);
        const std::vector<ImageComponent> required = ImageSetup::requiredFor(architecture);
        for (ImageComponent component : kAllComponents) {
            const std::optional<QString> file = componentFile(m_setup, component);
            // A component gets a row if the architecture uses it or if it has a file. A file left
            // on a component that is not used can thus still be seen and cleared.
            if (!file && !contains(used, component)) continue;
            const QString name = imageComponentName(component);
            const QString label = componentLabel(l10n, component);
            auto* trailing = new QWidget(pane);
            auto* buttons = new QHBoxLayout(trailing);
            buttons->setContentsMargins(0, 0, 0, 0);
            buttons->setSpacing(4);
            if (file) {
                auto* clear = new QToolButton(trailing);
                clear->setObjectName(QStringLiteral("image-component-clear-") + name);
                clear->setAutoRaise(true);
                clear->setToolTip(l10n.componentClear());
                clear->setAccessibleName(l10n.componentClear() + QStringLiteral(" ") + label);
                clear->setIconSize(QSize(16, 16));
                clear->setIcon(QIcon(appIcon(AppIcon::close, theme.onSurfaceVariant, 16, devicePixelRatioF())));
                connect(clear, &QToolButton::clicked, this, [this, component] {
                    set([component](const ImageSetup& s) {
                        // Copies the entries of the other components in their order. Should this
                        // component have several entries, all of them go.
                        ComponentFiles kept;
                        for (const auto& entry : s.components) {
                            if (entry.first != component) kept.push_back(entry);
                        }
                        return s.copyWith({.components = kept});
                    });
                });
                buttons->addWidget(clear, 0, Qt::AlignVCenter);
            }
            QPushButton* choose = keyedButton(trailing, ButtonKind::outlined, l10n.componentChoose(),
                                              QStringLiteral("image-component-") + name);
            choose->setAccessibleName(l10n.componentChoose() + QStringLiteral(" ") + label);
            connect(choose, &QPushButton::clicked, this,
                    [this, component] { detach(pick(component), QStringLiteral("image component")); });
            buttons->addWidget(choose, 0, Qt::AlignVCenter);
            // The first case that fits wins: the file's name without its folder, then the required
            // text, then the optional one. A component that is required but has a file therefore
            // shows the file.
            const QString description = file                            ? QFileInfo(*file).fileName()
                                        : contains(required, component) ? l10n.componentRequired()
                                                                        : l10n.componentOptional();
            loading.push_back(new SettingRow({.title = label,
                                              .description = description,
                                              .trailing = trailing,
                                              .key = QStringLiteral("image-component-row-") + name},
                                             pane));
        }
    }
    addRowCard(layout, pane, loading, QStringLiteral("image-setup-loading"))
        ->setAccessibleName(l10n.imageSectionLoading());

    addSectionHeading(layout, pane, l10n.imageSectionDefaults());
    std::vector<QWidget*> defaults;
    // Typing 700 stores 640. As the width does not count in shape(), the row is not made anew and
    // is handed the 640 only at the next rebuild.
    defaults.push_back(new NumberRow({.label = l10n.imageWidth(),
                                      .value = m_setup.width,
                                      .emptyLabel = QStringLiteral("512"),
                                      .minimum = 256,
                                      .maximum = 2048,
                                      .onChanged = [change](std::optional<int> v) { change({.width = sizeStep(v)}); },
                                      .key = QStringLiteral("image-width")},
                                     pane));
    defaults.push_back(new NumberRow({.label = l10n.imageHeight(),
                                      .hint = l10n.imageSizeHint(),
                                      .value = m_setup.height,
                                      .emptyLabel = QStringLiteral("512"),
                                      .minimum = 256,
                                      .maximum = 2048,
                                      .onChanged = [change](std::optional<int> v) { change({.height = sizeStep(v)}); },
                                      .key = QStringLiteral("image-height")},
                                     pane));
    // An emptied field stores 20, the number its emptyLabel names; the two have to be changed
    // together. The same goes for 512 in the size rows and 7.0 in the guidance row below.
    defaults.push_back(
        new NumberRow({.label = l10n.imageSteps(),
                       .value = m_setup.steps,
                       .emptyLabel = QStringLiteral("20"),
                       .minimum = 1,
                       .maximum = 150,
                       .onChanged = [change](std::optional<int> v) { change({.steps = v.value_or(20)}); },
                       .key = QStringLiteral("image-steps")},
                      pane));
    defaults.push_back(new SwitchRow({.title = l10n.imageStepCache(),
                                      .description = l10n.imageStepCacheHint(),
                                      .value = m_setup.stepCache,
                                      .onChanged = [change](bool on) { change({.stepCache = on}); },
                                      .key = QStringLiteral("image-step-cache")},
                                     pane));
    defaults.push_back(
        new DecimalRow({.label = l10n.imageCfg(),
                        .value = m_setup.cfgScale,
                        .emptyLabel = QStringLiteral("7.0"),
                        .onChanged = [change](std::optional<double> v) { change({.cfgScale = v.value_or(7.0)}); },
                        .key = QStringLiteral("image-cfg")},
                       pane));
    // The empty text comes first and stands for the model's default. The other options use the
    // sampler's name as both value and label.
    OptionList samplers{{QVariant(QString()), l10n.optionModelDefault()}};
    for (const QString& sampler : kSamplers) samplers.emplace_back(QVariant(sampler), sampler);
    defaults.push_back(
        new OptionRow({.key = QStringLiteral("image-sampler"),
                       .title = l10n.imageSampler(),
                       .value = QVariant(m_setup.sampler),
                       .options = samplers,
                       .onChanged = onChangedOf<QString>([change](QString sampler) { change({.sampler = sampler}); })},
                      pane));
    addRowCard(layout, pane, defaults, QStringLiteral("image-setup-defaults"))
        ->setAccessibleName(l10n.imageSectionDefaults());

    addSectionHeading(layout, pane, l10n.imageSectionMemory());
    std::vector<QWidget*> memory;
    OptionList devices{{QVariant(QString()), l10n.optionAuto()}, {QVariant(kCpu), l10n.optionCpu()}};
    // Tells whether the current choice already has an option: no device is the automatic one, and
    // "cpu" has its own. On the first fill m_devices is still empty, so a stored GPU name counts
    // as unlisted and is added below. Once the listing brings the same name, the rebuild shows it
    // from the list, only once.
    bool listed = !m_setup.device || *m_setup.device == kCpu;
    for (const GpuDevice& device : m_devices) {
        devices.emplace_back(QVariant(device.name), device.name);
        if (m_setup.device == device.name) listed = true;
    }
    // A device the engine no longer reports stays visible and chosen until the owner changes it.
    if (!listed) devices.emplace_back(QVariant(*m_setup.device), *m_setup.device);
    memory.push_back(new OptionRow(
        {.key = QStringLiteral("image-device"),
         .title = l10n.imageDevice(),
         .description = l10n.imageDeviceHint(),
         .value = QVariant(m_setup.device.value_or(QString())),
         .options = devices,
         .onChanged = onChangedOf<QString>([change](QString device) {
             // The automatic option's empty text becomes a Change that holds nullopt, which takes
             // the device out of the setup. Leaving the field out of the changes would keep the
             // old device instead.
             change({.device = device.isEmpty() ? Change<QString>(std::nullopt) : Change<QString>(device)});
         })},
        pane));
    // Packs three states into one number for the option row: unset is -1, off is 0, on is 1. The
    // handler goes the other way, so -1 becomes nullopt again and only 1 becomes true.
    const int offload = m_setup.offloadToCpu ? (*m_setup.offloadToCpu ? 1 : 0) : -1;
    memory.push_back(new OptionRow(
        {.key = QStringLiteral("image-offload"),
         .title = l10n.imageOffload(),
         .description = l10n.imageOffloadHint(),
         .value = QVariant(offload),
         .options = optionsOf<int>({{-1, l10n.optionAuto()}, {1, l10n.optionOn()}, {0, l10n.optionOff()}}),
         .onChanged = onChangedOf<int>(
             [change](int v) { change({.offloadToCpu = v < 0 ? Change<bool>(std::nullopt) : Change<bool>(v == 1)}); }),
         .inlineChoice = true},
        pane));
    // This and the tiling switch are plain on or off; unlike the offload row they have no
    // automatic state.
    memory.push_back(new SwitchRow({.title = l10n.imageClipOnCpu(),
                                    .value = m_setup.clipOnCpu,
                                    .onChanged = [change](bool on) { change({.clipOnCpu = on}); },
                                    .key = QStringLiteral("image-clip-cpu")},
                                   pane));
    memory.push_back(new SwitchRow({.title = l10n.imageVaeTiling(),
                                    .value = m_setup.vaeTiling,
                                    .onChanged = [change](bool on) { change({.vaeTiling = on}); },
                                    .key = QStringLiteral("image-vae-tiling")},
                                   pane));
    addRowCard(layout, pane, memory, QStringLiteral("image-setup-memory"))
        ->setAccessibleName(l10n.imageSectionMemory());
}

void ImageSetupDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintDialogCard(painter, rect(), appThemeOf(this));
}

// Asks for one component's file and puts it into the working copy. The dialog can go away while
// the picker is open, so nothing of it is used after the wait before the checks have passed.
QCoro::Task<> ImageSetupDialog::pick(ImageComponent component) {
    QPointer<ImageSetupDialog> self(this);
    const QString title = componentLabel(L10nContext::l10n(this), component);
    const Pickers& pickers = m_scope.read(pickersProvider);
    auto picking = pickers.files(
        {QStringLiteral("gguf"), QStringLiteral("safetensors"), QStringLiteral("sft"), QStringLiteral("ckpt")}, title,
        false);
    const QStringList paths = co_await std::move(picking);
    // self covers a dialog that was destroyed, isOpen() one that still exists although its route
    // has closed. An empty list means no file was chosen, and the working copy stays as it is.
    if (!self || !m_route || !m_route->isOpen() || paths.isEmpty()) co_return;
    const QString path = paths.first();
    set([component, path](const ImageSetup& s) {
        // A component that already has a file gets the new path in its old place. With files for
        // vae and t5xxl, picking t5xxl leaves two entries in the same order, while picking clipL
        // adds a third at the end.
        ComponentFiles next;
        bool placed = false;
        for (const auto& entry : s.components) {
            if (entry.first == component) {
                next.emplace_back(component, path);
                placed = true;
            } else {
                next.push_back(entry);
            }
        }
        if (!placed) next.emplace_back(component, path);
        return s.copyWith({.components = next});
    });
}

QCoro::Task<> ImageSetupDialog::save() {
    // A second call during a write, a host controller that is gone or a setup that is not valid
    // ends here, before any state is changed.
    if (m_saving || !m_host || !m_setup.valid()) co_return;
    QPointer<ImageSetupDialog> self(this);
    QPointer<HostController> host = m_host;
    // The id and the setup are copied into the coroutine, so the write does not lean on the
    // dialog's members, and edits made while it runs are not part of it.
    const QString id = m_model.id;
    const ImageSetup setup = m_setup;
    // Set before refresh(), which reads it to switch Save off for the time of the write.
    m_saving = true;
    refresh();
    try {
        auto storing = host->updateImageSetup(id, setup);
        co_await std::move(storing);
    } catch (...) {
        // A refused write keeps the dialog open with the working copy; the reason is logged.
        reportUnhandledError(QStringLiteral("image setup save"), std::current_exception());
        // Checked after the report above, so a failed write is logged even when the dialog is
        // already gone.
        if (!self) co_return;
        m_saving = false;
        refresh();
        co_return;
    }
    if (!self) co_return;
    // No refresh() is needed on this path, as the route is popped next.
    m_saving = false;
    if (m_route) m_route->pop();
}

// Fetches the GPU list once, started by the constructor. It fills a local list first and touches
// the dialog only after the checks behind the wait.
QCoro::Task<> ImageSetupDialog::listGpus() {
    QPointer<ImageSetupDialog> self(this);
    QPointer<HostController> host = m_host;
    if (!host) co_return;
    QList<GpuDevice> devices;
    try {
        auto listing = host->gpus();
        devices = co_await std::move(listing);
    } catch (...) {
        // A listing that fails leaves the list empty.
        co_return;
    }
    if (!self || !m_route || !m_route->isOpen()) co_return;
    // The new names change shape(), so refresh() rebuilds the device row. An empty list leaves the
    // shape as it was, and no rows are remade.
    m_devices = devices;
    refresh();
}

QCoro::Task<> showImageSetup(QWidget* context, AppScope& scope, QString modelId) {
    return showModelDialog(context, scope, std::move(modelId),
                           [](AppScope& scope, const LocalModel& model, DialogRoute& route) -> QWidget* {
                               // The barrier is passed as parent right away because the
                               // constructor already looks up its texts through the parent.
                               return new ImageSetupDialog(scope, model, route, route.barrier());
                           });
}

}  // namespace vorblen
