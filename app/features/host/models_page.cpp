/*
 * Builds the widgets of the models screen once, then repaints them from state. A changed signal
 * from the host or the performance monitor leads through renderFromControllers to render, which
 * swaps the spinner for the content once the host has loaded and refreshes card, banners, buttons
 * and list. Rows are cached by model id and banners by the last error and battery flag drawn, so a
 * repeated state costs little. Button clicks start coroutines that wait for a picker, a dialog or
 * the host; after a wait they check that the page and, where they call it, the host still exist
 * before touching them.
 */
#include "app/features/host/models_page.h"

#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/features/host/external_engine_dialog.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/image_section.h"
#include "app/features/host/load_settings_dialog.h"
#include "app/features/host/model_row.h"
#include "app/features/host/service_card.h"
#include "app/host/host_controller.h"
#include "app/host/model_library.h"
#include "app/l10n/app_localizations.h"
#include "app/models/model_scan.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/empty_state.h"
#include "app/ui/flow_layout.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// Equal stretches above and below share the spare height, which keeps the spinner in the middle at
// whatever size the page has.
QWidget* centredSpinner(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->addStretch(1);
    layout->addWidget(new Spinner(holder, 28, 3), 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return holder;
}

}  // namespace

// The closing renderFromControllers uses the widgets made here, so it has to stay last. The
// controllers are held through QPointer and turn null when they are destroyed, which is why later
// code tests them before use.
ModelsPage::ModelsPage(AppScope& scope, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_host(&scope.read(hostControllerProvider)),
      m_perf(&scope.read(perfMonitorProvider)) {
    setObjectName(QStringLiteral("models-page"));
    setAccessibleName(L10nContext::l10n(parent).localModelListTitle());
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    m_stack = new QStackedLayout(this);
    // Added first, so the spinner has index 0 in the stack and the scroll area, added at the end,
    // has index 1. render picks between them by these numbers.
    m_stack->addWidget(centredSpinner(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("models-scroll"));
    // Lets the content follow the width of the viewport; without it the column would stay at its
    // own size hint and the subtitle and buttons could not wrap to a narrower window.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The wheel scrolls it; the keyboard moves through its controls, which it keeps in view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setAccessibleName(l10n.localModelListTitle());
    // Built inside the page, so that what it holds finds the theme and texts as it is made; it
    // takes the readable width, not only what its contents ask for.
    auto* column = new QWidget(this);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 20, 24, 28);
    layout->setSpacing(14);
    auto* heading = new PageHeading(l10n.localModelListTitle(), column);
    heading->setObjectName(QStringLiteral("models-heading"));
    layout->addWidget(heading);
    QLabel* subtitle = styledLabel(column, l10n.modelsSubtitle(), theme.text.bodyMedium, LabelTone::muted);
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle);
    m_card = new ServiceCard(m_host, column);
    layout->addWidget(m_card);
    // An empty layout that holds the place between the card and the buttons, so banners made later
    // by renderBanners land there.
    m_banners = new QVBoxLayout;
    m_banners->setSpacing(8);
    layout->addLayout(m_banners);

    auto* buttons = new QWidget(column);
    auto* wrap = new FlowLayout(buttons, {.gap = 8, .lineGap = 8, .oneLineHint = false});
    m_import =
        keyedButton(buttons, ButtonKind::filled, l10n.importModel(), QStringLiteral("models-import"), AppIcon::add);
    m_scan = keyedButton(buttons, ButtonKind::outlined, l10n.scanOtherApps(), QStringLiteral("models-scan"),
                         AppIcon::search);
    m_scanFolder =
        keyedButton(buttons, ButtonKind::outlined, l10n.scanFolder(), QStringLiteral("scan-folder"), AppIcon::folder);
    m_addExternal =
        keyedButton(buttons, ButtonKind::outlined, l10n.externalEngineAdd(), QStringLiteral("add-external"));
    for (QPushButton* button : {m_import, m_scan, m_scanFolder, m_addExternal}) wrap->addWidget(button);
    layout->addWidget(buttons);

    m_empty = new EmptyState({.icon = AppIcon::memory,
                              .title = l10n.noModelsTitle(),
                              .message = l10n.noModelsBody(),
                              .key = QStringLiteral("models-empty")},
                             column);
    layout->addWidget(m_empty);
    m_listCard = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("models-list")}, column);
    m_listCard->setAccessibleName(l10n.localModelListTitle());
    // The member is kept as a plain QWidget, so the cast is needed to reach the card's body
    // layout. renderList puts the rows and dividers there.
    m_list = static_cast<SurfaceCard*>(m_listCard)->body();
    m_list->setSpacing(0);
    layout->addWidget(m_listCard);
    m_radios = new QButtonGroup(this);
    // Qt's automatic exclusion works among radio buttons with the same parent. The rows are
    // separate widgets, so the shared group is what unchecks the old choice when another row's
    // radio is checked.
    m_radios->setExclusive(true);
    m_imageSlot = new QVBoxLayout;
    layout->addLayout(m_imageSlot);
    m_imageSection = new ImageSection(scope, column);
    m_imageSlot->addWidget(m_imageSection);
    // Takes up the height left over in a tall window, so the sections stay together at the top.
    layout->addStretch(1);
    m_scroll->setWidget(new Readable(column, m_scroll));
    m_stack->addWidget(m_scroll);

    // A slot cannot await, so the coroutine is handed to detach and the click returns to the event
    // loop while the flow goes on.
    connect(m_import, &QPushButton::clicked, this, [this] { detach(importFlow(), QStringLiteral("model import")); });
    connect(m_scan, &QPushButton::clicked, this, [this] { detach(scanOtherAppsFlow(), QStringLiteral("model scan")); });
    connect(m_scanFolder, &QPushButton::clicked, this,
            [this] { detach(scanFolderFlow(), QStringLiteral("folder scan")); });
    connect(m_addExternal, &QPushButton::clicked, this,
            [this] { detach(showExternalEngineDialog(this, m_scope), QStringLiteral("external engine")); });
    // The default opener. Rows call it through the member at the moment of the click, so one set
    // later with setLoadSettingsOpener also serves rows that already exist.
    m_openLoadSettings = [this](const QString& id) {
        detach(showLoadSettings(this, m_scope, id), QStringLiteral("load settings"));
    };
    if (m_host) connect(m_host, &HostController::changed, this, &ModelsPage::renderFromControllers);
    if (m_perf) connect(m_perf, &PerfMonitor::changed, this, &ModelsPage::renderFromControllers);
    // Draws the present state at once; a controller that has already settled may not send changed
    // again for a long time.
    renderFromControllers();
}

void ModelsPage::renderFromControllers() {
    // A page the shell let go (for a new language) waits outside the tree for its deletion.
    if (!scopeLocaleOf(this)) return;
    // Both controllers are needed for a full picture; if either is gone, the page stays as it was
    // last drawn.
    if (m_host && m_perf) render(m_host->state(), m_perf->state());
}

// Until the host has loaded, this only picks the spinner and returns, so the rows and the
// remembered order and banners are left as they were.
void ModelsPage::render(const HostState& host, const PerfState& perf) {
    m_stack->setCurrentIndex(host.loaded ? 1 : 0);
    if (!host.loaded) return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The provider gives a callable clock, hence the second pair of parentheses: the time is taken
    // anew at each render, not once when the page is built.
    m_card->render(host, perf, m_scope.read(wallClockProvider)());
    renderBanners(host);
    // Both scan buttons follow the one scanning flag, so neither can start a second scan while one
    // runs. Only this one changes its text to show the progress.
    m_scan->setEnabled(!host.scanning);
    m_scan->setText(host.scanning ? l10n.scanning() : l10n.scanOtherApps());
    m_scanFolder->setEnabled(!host.scanning);
    renderList(host, perf);
}

// Rebuilds the banners only when the error or the battery flag differs from what is shown, so
// frequent performance updates do not destroy a dismiss button that has the focus. m_shownBattery
// starts empty, which equals neither true nor false, so the first call gets past the test.
void ModelsPage::renderBanners(const HostState& host) {
    if (m_shownError == host.error && m_shownBattery == host.batteryWarning) return;
    m_shownError = host.error;
    m_shownBattery = host.batteryWarning;
    // takeAt gives null once the layout is empty, which ends the loop. A layout item does not own
    // its widget, so the two are freed separately.
    while (QLayoutItem* item = m_banners->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop because this can run from the click of the very
            // banner being removed. Hiding it first keeps it from showing in the meantime.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The dismiss actions capture this pointer by value and test it, so a click after the
    // controller is gone does nothing.
    QPointer<HostController> controller = m_host;
    if (host.error) {
        m_banners->addWidget(new StatusBanner({.tone = BannerTone::error,
                                               .text = hostErrorText(l10n, *host.error, host),
                                               .action = BannerAction{actionDismissText(l10n),
                                                                      [controller] {
                                                                          if (controller) controller->dismissError();
                                                                      },
                                                                      QStringLiteral("dismiss-error")},
                                               .key = QStringLiteral("models-error")},
                                              this));
    }
    // Tested apart from the error, so both banners can show together, with the error above.
    if (host.batteryWarning) {
        m_banners->addWidget(new StatusBanner({.tone = BannerTone::info,
                                               .text = l10n.sleepOnBattery(),
                                               .action = BannerAction{actionDismissText(l10n),
                                                                      [controller] {
                                                                          if (controller)
                                                                              controller->dismissBatteryWarning();
                                                                      },
                                                                      QStringLiteral("dismiss-battery")},
                                               .key = QStringLiteral("models-battery")},
                                              this));
    }
}

// Works in passes: create or update a row per listed model, drop rows whose id has gone, lay out
// again if the order differs, then chain the Tab order. The passes depend on each other, since the
// later ones read the order list and row map filled by the first.
void ModelsPage::renderList(const HostState& host, const PerfState& perf) {
    QStringList order;
    // Without settings this stays empty, and an empty optional equals no id, so no row is drawn as
    // selected.
    const std::optional<QString> selected = host.settings ? host.settings->selectedModelId : std::nullopt;
    for (const LocalModel& model : host.models) {
        // Image models get no row here. As the id does not enter the order list either, a row left
        // from a time when the model was of another kind is dropped below.
        if (modelKindOf(model) == ModelKind::image) continue;
        order << model.id;
        // QHash::value gives a null pointer for an unknown id, which is the sign to make a row.
        ModelRow* row = m_rows.value(model.id);
        if (!row) {
            row = new ModelRow(m_radios, m_listCard);
            m_rows.insert(model.id, row);
            // Connected once, when the row is made. The id comes with the signal, so the handler
            // holds no pointer to a row that may later be deleted.
            connect(row, &ModelRow::selectRequested, this, [this](const QString& id) {
                // Checked again at the click, since the engine may have started after the row was
                // drawn.
                if (m_host && m_host->state().status == EngineStatus::stopped) {
                    detach(m_host->selectModel(id), QStringLiteral("model selection"));
                }
            });
            connect(row, &ModelRow::loadSettingsRequested, this, [this](const QString& id) {
                if (m_openLoadSettings) m_openLoadSettings(id);
            });
            connect(row, &ModelRow::menuChosen, this, &ModelsPage::onMenu);
        }
        const auto speed = perf.modelSpeeds.find(model.id);
        // Called for each listed model on each render; the row compares the values with its last
        // ones and skips the redraw when they are equal. A model without a measured speed gets
        // nullopt, not zero.
        row->show({model, selected == model.id, host.status,
                   speed == perf.modelSpeeds.end() ? std::nullopt : std::optional<double>(speed->second)});
    }
    // erase hands back the next iterator, so the loop steps forward by itself only for rows that
    // stay.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (order.contains(it.key())) {
            ++it;
            continue;
        }
        // The row lives on until the event loop deletes it, so its radio leaves the group now;
        // otherwise it could still count as the checked button.
        m_radios->removeButton(it.value()->radio());
        it.value()->hide();
        it.value()->deleteLater();
        it = m_rows.erase(it);
    }
    // A dropped row always leads in here, because its id was in the old order and is missing from
    // the new one.
    if (order != m_order) {
        // The order or the set changed: lay the rows out again with a divider between neighbours.
        m_order = order;
        while (QLayoutItem* item = m_list->takeAt(0)) {
            QWidget* widget = item->widget();
            // Dividers are thrown away and made anew, while rows are only taken out of the layout:
            // the ones that stay are reused, and the dropped ones are already due for deletion.
            if (widget && !qobject_cast<ModelRow*>(widget)) widget->deleteLater();
            delete item;
        }
        for (int i = 0; i < order.size(); ++i) {
            // No divider goes before the first row, so three rows give row, line, row, line, row:
            // five items in the layout.
            if (i > 0) m_list->addWidget(dividerLine(m_listCard));
            m_list->addWidget(m_rows.value(order[i]));
        }
    }
    m_empty->setVisible(order.isEmpty());
    // Tab follows the reading order, though the card's button and new rows are made later.
    QWidget* last = m_card->button();
    // setTabOrder links one pair at a time, so last moves along the chain. If the card gives no
    // button, the chain begins at the import button.
    for (QWidget* button : {static_cast<QWidget*>(m_import), static_cast<QWidget*>(m_scan),
                            static_cast<QWidget*>(m_scanFolder), static_cast<QWidget*>(m_addExternal)}) {
        if (last) QWidget::setTabOrder(last, button);
        last = button;
    }
    // Each row links its own controls after the given widget and answers its last one, where the
    // next row joins on. With no rows the image section follows the buttons directly.
    for (const QString& id : order) last = m_rows.value(id)->chainTabOrder(last);
    m_imageSection->chainTabOrder(last);
    m_listCard->setVisible(!order.isEmpty());
}

// The values are the words ModelRow sends with menuChosen and must match them exactly; another
// word is ignored. Removing a model or its projector goes straight to the host, while adding one
// needs a file first.
void ModelsPage::onMenu(const QString& id, const QString& value) {
    if (!m_host) return;
    if (value == QLatin1String("remove")) {
        detach(m_host->removeModel(id), QStringLiteral("model removal"));
    } else if (value == QLatin1String("drop-mmproj")) {
        detach(m_host->setProjector(id, std::nullopt), QStringLiteral("projector removal"));
    } else if (value == QLatin1String("add-mmproj")) {
        detach(addProjectorFlow(id), QStringLiteral("projector"));
    }
}

// Picks a file, has the host import it and tells the outcome in a toast. A cancelled picker ends
// the flow without a message.
QCoro::Task<> ModelsPage::importFlow() {
    // The coroutine frame can outlive the page, so after a wait this pointer has to be tested
    // before a member is read. The same guard stands in the other flows.
    QPointer self = this;
    const QString title = L10nContext::l10n(this).importModel();
    auto picking = m_scope.read(pickersProvider).files({QStringLiteral("gguf")}, title, false);
    const QStringList picked = co_await std::move(picking);
    // The order of the tests matters: m_host is a member, so it may be read only once self is
    // known to be alive.
    if (!self || picked.isEmpty() || !m_host) co_return;
    // Only the first path is imported, even if the picker answers with more.
    auto importing = m_host->importModel(picked.first());
    const ImportResult result = co_await std::move(importing);
    if (!self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    if (const auto* imported = std::get_if<Imported>(&result)) {
        showToast(this,
                  imported->already ? l10n.importAlready(imported->model.name) : l10n.importOk(imported->model.name),
                  AppIcon::checkCircle);
    } else {
        // std::get throws when the variant holds something else, so a third kind of result would
        // need its own branch before this one.
        showToast(this, rejectText(l10n, std::get<ImportRejected>(result).problem), AppIcon::error);
    }
}

// Ends in one of two ways: a toast when there was a folder to look in, or a dialog that offers to
// choose a folder when there was none.
QCoro::Task<> ModelsPage::scanOtherAppsFlow() {
    QPointer self = this;
    if (!m_host) co_return;
    auto scanning = m_host->scanOtherApps();
    const ScanReport report = co_await std::move(scanning);
    if (!self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // This flag tells a scan that found nothing new from one that had nowhere to look; added is
    // zero in the first case too and could not tell them apart.
    if (report.anyFolder) {
        showToast(this, report.added > 0 ? l10n.scanFound(report.added) : l10n.scanNone(),
                  report.added > 0 ? AppIcon::checkCircle : AppIcon::info);
        co_return;
    }
    // An environment given through the scope wins over that of the process. It is used here to
    // name the folders in the dialog's text.
    const std::optional<Environment> given = m_scope.read(scanEnvironmentProvider);
    const Environment environment = given ? *given : processEnvironment();
    QStringList folders = lmStudioFolders(environment);
    if (const std::optional<QString> ollama = ollamaFolder(environment)) folders << *ollama;
    auto asking = confirmAction(this, {.title = l10n.scanNoFoldersTitle(),
                                       .body = l10n.scanNoFoldersBody(folders.join(QLatin1Char('\n'))),
                                       .confirmLabel = l10n.scanFolder(),
                                       .cancelLabel = actionDismissText(l10n),
                                       .icon = AppIcon::info,
                                       .confirmKey = QStringLiteral("scan-no-folders-pick"),
                                       .cancelKey = QStringLiteral("scan-no-folders-dismiss")});
    const bool confirmed = co_await std::move(asking);
    if (!self || !confirmed) co_return;
    // Awaited, not detached, so this flow ends together with the folder scan. The page was checked
    // just above, and the called flow keeps its own guard from there on.
    co_await scanFolderFlow();
}

// Runs from its own button and from the dialog of scanOtherAppsFlow. No folder means the picker
// was cancelled, and the flow ends silently.
QCoro::Task<> ModelsPage::scanFolderFlow() {
    QPointer self = this;
    const QString title = L10nContext::l10n(this).scanFolder();
    auto picking = m_scope.read(pickersProvider).directory(title);
    const std::optional<QString> folder = co_await std::move(picking);
    if (!self || !folder || !m_host) co_return;
    auto scanning = m_host->scanChosenFolder(*folder);
    const FolderScanReport report = co_await std::move(scanning);
    if (!self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // Found and added are told apart: with 5 found and 2 added the text reports 2, with 5 found
    // and none added it says nothing is new, and with none found it says the folder is empty. The
    // check mark goes with the first case alone.
    const QString text = report.found == 0  ? l10n.scanFolderEmpty()
                         : report.added > 0 ? l10n.scanFound(report.added)
                                            : l10n.scanNone();
    showToast(this, text, report.added > 0 ? AppIcon::checkCircle : AppIcon::info);
}

// The id is taken by value so that the coroutine frame has its own copy; a reference to the
// signal's argument could dangle after the first wait.
QCoro::Task<> ModelsPage::addProjectorFlow(QString id) {
    QPointer self = this;
    const QString title = L10nContext::l10n(this).addProjector();
    auto picking = m_scope.read(pickersProvider).files({QStringLiteral("gguf")}, title, false);
    const QStringList picked = co_await std::move(picking);
    if (!self || picked.isEmpty() || !m_host) co_return;
    auto setting = m_host->setProjector(id, picked.first());
    const bool accepted = co_await std::move(setting);
    // An accepted projector gets no toast; only a refusal is told.
    if (!self || accepted) co_return;
    showToast(this, L10nContext::l10n(this).projectorRejected(), AppIcon::error);
}

}  // namespace vorblen
