/*
 * Shows the engine choice, the installed and downloadable builds, the release check and the custom
 * engine folder, and turns clicks into calls on the host and engine controllers. A change in
 * either controller runs rebuild, which passes both states to render; render discards the old body
 * and builds a new one from scratch. Handlers therefore hold copies and guarded pointers rather
 * than references into the state they were built from. Object names serve as keys, and render uses
 * them to give the focus back after a rebuild. chooseFolder is the one longer flow: it waits for
 * the folder picker, checks the folder and stores it through the host controller.
 */
#include "app/features/host/engine_section.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/features/host/engine_texts.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/status_pill.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// The button has no text, so the tooltip doubles as its accessible name. The key becomes the
// object name, by which render finds the button again to restore focus.
QToolButton* iconButton(QWidget* parent, AppIcon icon, const QString& tooltip, const QString& key) {
    const AppTheme& theme = appThemeOf(parent);
    auto* button = new QToolButton(parent);
    button->setObjectName(key);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setIconSize(QSize(18, 18));
    button->setIcon(QIcon(appIcon(icon, theme.onSurfaceVariant, 18, parent->devicePixelRatioF())));
    return button;
}

// Makes the holder for the controls at the right end of a row. The layout comes back through the
// reference for the caller to fill; it belongs to the returned widget and must not be deleted
// separately.
QWidget* trailingBox(QWidget* parent, QHBoxLayout*& layout) {
    auto* box = new QWidget(parent);
    layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return box;
}

// Written as an exclusion, so a back end newly added to the enum counts as experimental until it
// is listed here.
bool experimental(EngineBackend backend) {
    return backend != EngineBackend::Vulkan && backend != EngineBackend::Cuda13 && backend != EngineBackend::Metal;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new problem kind without a text.
QString engineProblemMessage(const AppLocalizations& l10n, EngineProblem problem) {
    switch (problem) {
        case EngineProblem::network:
            return l10n.engineProblemNetwork();
        case EngineProblem::verify:
            return l10n.engineProblemVerify();
        case EngineProblem::install:
            return l10n.engineProblemInstall();
        case EngineProblem::latest:
            return l10n.engineProblemLatest();
    }
    return {};
}

// False for a missing file, for a folder that bears the program's name and for a file without
// execute permission. The program must lie directly in the folder; subfolders aren't searched.
bool holdsEngineProgram(const QString& folder) {
    const QFileInfo program(QDir(folder).filePath(QLatin1String(kEngineExecutableName)));
    return program.isFile() && program.isExecutable();
}

// Whether downloads are supported is read once here, so the section keeps that answer for its
// lifetime. The closing rebuild draws the states that exist already, as the signals report later
// changes only.
EngineSection::EngineSection(AppScope& scope, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_host(&scope.read(hostControllerProvider)),
      m_engines(&scope.read(engineControllerProvider)),
      m_downloads(scope.read(engineDownloadsSupportedProvider)) {
    setObjectName(QStringLiteral("engine-section"));
    setAccessibleName(L10nContext::l10n(parent).loadEngine());
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    connect(m_host, &HostController::changed, this, &EngineSection::rebuild);
    connect(m_engines, &EngineController::changed, this, &EngineSection::rebuild);
    rebuild();
}

// Changes can still arrive when a controller is gone or when the section has been taken out of the
// tree and has no locale to draw with; both are ignored.
void EngineSection::rebuild() {
    if (!m_host || !m_engines || !scopeLocaleOf(this)) return;
    render(m_host->state(), m_engines->state());
}

// There is no comparison with the previous state, so every call replaces all the widgets. Nothing
// that must survive a change may be kept in them.
void EngineSection::render(const HostState& host, const EngineState& engines) {
    if (!m_host || !m_engines) return;
    // The focused control comes back by its key.
    QWidget* focused = QApplication::focusWidget();
    // Noted before the old body goes. If the focus is outside this section the key stays empty,
    // and the rebuild doesn't pull the focus over.
    const QString focusKey = focused && m_body && m_body->isAncestorOf(focused) ? focused->objectName() : QString();
    if (m_body) {
        // Out of the tree at once (a lookup no longer finds it), deleted once the click or
        // signal that led here has returned.
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
        // The return below can leave the section without a body, and the next render must not
        // touch the one already handed over for deletion.
        m_body = nullptr;
    }
    // Until both the settings and the engine list are there, the section stays blank.
    if (!host.settings || !engines.loaded) return;
    const HostSettings& settings = *host.settings;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // Copied into the handlers, which test them when clicked: the controllers may be gone by then.
    QPointer<HostController> controller = m_host;
    QPointer<EngineController> builds = m_engines;

    m_body = new QWidget(this);
    auto* layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(10);
    layout->addWidget(new SectionLabel(l10n.loadEngine(), QMargins(4, 0, 4, 0), m_body));

    // Which engine: automatic or one back end of the installed builds.
    OptionList choices{{QVariant(QString()), l10n.optionAuto()}};
    // Stays empty, which is the value of the automatic option, unless the stored engine matches an
    // installed back end. A stored name whose build is no longer installed is thus shown as
    // automatic.
    QString current;
    QList<EngineBackend> backends;
    for (const InstalledEngine& engine : engines.installed) {
        // Several builds may share a back end but give one option: two Vulkan builds and one
        // Cuda13 build yield automatic, Vulkan and Cuda13.
        if (backends.contains(engine.backend)) continue;
        backends << engine.backend;
        choices.emplace_back(QVariant(enumName(engine.backend)), engineBackendName(l10n, engine.backend));
        if (settings.engine == enumName(engine.backend)) current = enumName(engine.backend);
    }
    auto* useCard = new SurfaceCard({.key = QStringLiteral("engine-use-card")}, m_body);
    useCard->body()->addWidget(new OptionRow({.key = QStringLiteral("engine-use"),
                                              .title = l10n.engineUse(),
                                              .description = l10n.engineUseHint(),
                                              .value = QVariant(current),
                                              .options = choices,
                                              .onChanged =
                                                  [controller](const QVariant& chosen) {
                                                      if (!controller) return;
                                                      const QString name = chosen.toString();
                                                      // The automatic option carries an empty name, which
                                                      // is passed on as an empty optional rather than as
                                                      // an engine called "".
                                                      std::optional<QString> backend;
                                                      if (!name.isEmpty()) backend = name;
                                                      HostController::EngineChoice choice;
                                                      choice.backend = backend;
                                                      detach(controller->setEngine(choice),
                                                             QStringLiteral("engine choice"));
                                                  }},
                                             useCard));
    layout->addWidget(useCard);

    // Gates both the fallback note and the in-use pill, so an engine the host state names while it
    // isn't running is not marked as in use.
    const bool running = host.status == EngineStatus::running;
    if (running && host.engineFallback) {
        layout->addWidget(
            new StatusBanner({.tone = BannerTone::info,
                              .text = l10n.engineFallbackNote(engineBackendName(l10n, host.engineFallback->backend)),
                              .key = QStringLiteral("engine-fallback")},
                             m_body));
    }

    // The installed builds, then what can be downloaded.
    auto* builds_ = new SurfaceCard({.key = QStringLiteral("engine-builds")}, m_body);
    builds_->body()->setSpacing(0);
    // Stays true while the card has no row. It suppresses the divider above the first row and
    // afterwards decides whether the card is shown at all.
    bool first = true;
    // Must be called once before each row is added, for installed builds and packages alike, so
    // that the divider between the two groups comes out right.
    auto divide = [&] {
        if (!first) builds_->body()->addWidget(dividerLine(builds_));
        first = false;
    };
    const QColor mutedFill = [&] {
        QColor fill = theme.colors.line;
        fill.setAlphaF(0.5);
        return fill;
    }();
    for (const InstalledEngine& engine : engines.installed) {
        divide();
        const QString id = engine.id();
        // Compared by id, so of two builds with the same back end only the one that is running
        // gets the pill.
        const bool inUse = running && host.engine && host.engine->id() == id;
        QHBoxLayout* box = nullptr;
        QWidget* trailing = trailingBox(builds_, box);
        if (inUse) {
            box->addWidget(
                new StatusPill({.text = l10n.engineInUse(), .key = QStringLiteral("engine-pill-") + id}, trailing));
        } else {
            box->addWidget(new StatusPill({.text = engine.shipped ? l10n.engineBundled() : l10n.engineInstalled(),
                                           .fill = mutedFill,
                                           .color = theme.colors.muted,
                                           .key = QStringLiteral("engine-pill-") + id},
                                          trailing));
        }
        const bool custom = engine.backend == EngineBackend::Custom;
        // Removal is offered for downloaded builds alone: not for the one that is running, not for
        // those shipped with the app and not for the user's own folder.
        if (!inUse && !engine.shipped && !custom) {
            QToolButton* remove =
                iconButton(trailing, AppIcon::remove, l10n.engineRemove(), QStringLiteral("engine-remove-") + id);
            // The build is captured by value, because the state this loop walks through may have
            // been replaced by the time of the click.
            connect(remove, &QToolButton::clicked, this, [builds, engine] {
                if (builds) detach(builds->remove(engine), QStringLiteral("engine removal"));
            });
            box->addWidget(remove);
        }
        // A custom build is described by its folder name. cleanPath drops a trailing slash first:
        // without it "/opt/engine/" would give an empty file name instead of "engine".
        const QString description =
            custom ? QFileInfo(QDir::cleanPath(engine.dir)).fileName() : engineBuildLabel(engine.version, engine.build);
        builds_->body()->addWidget(
            new SettingRow({.title = engineBackendName(l10n, engine.backend),
                            .description = description,
                            .trailing = trailing,
                            .key = custom ? QStringLiteral("engine-custom-build") : QStringLiteral("engine-") + id},
                           builds_));
    }
    if (m_downloads) {
        for (const EnginePackage& package : engines.available()) {
            divide();
            const QString id = package.id();
            const auto found = engines.downloads.find(id);
            // Separates the three cases below: no entry means the package can be downloaded, an
            // entry with installing set gets a spinner, and any other entry is a transfer with
            // progress and a cancel button.
            const std::optional<EngineDownload> download =
                found == engines.downloads.end() ? std::nullopt : std::optional<EngineDownload>(found->second);
            auto* row = new QWidget(builds_);
            row->setObjectName(QStringLiteral("engine-package-") + id);
            row->setAccessibleName(engineBackendName(l10n, package.backend));
            auto* lines = new QVBoxLayout(row);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(0);
            QString description;
            QHBoxLayout* box = nullptr;
            QWidget* trailing = trailingBox(row, box);
            if (!download) {
                // The parts are joined with a middle dot: build label, size and, for some back
                // ends, the experimental note.
                QStringList parts{engineBuildLabel(package.version, package.build), formatBytes(package.size())};
                if (experimental(package.backend)) parts << l10n.engineExperimental();
                description = parts.join(QStringLiteral(" \u00b7 "));
                QPushButton* get = keyedButton(trailing, ButtonKind::outlined, l10n.engineDownload(),
                                               QStringLiteral("engine-download-") + id);
                connect(get, &QPushButton::clicked, this, [builds, package] {
                    if (builds) detach(builds->install(package), QStringLiteral("engine download"));
                });
                box->addWidget(get);
            } else if (download->installing) {
                description = l10n.engineInstalling();
                box->addWidget(new Spinner(trailing, 18, 2));
            } else {
                // Multiplied before the division, as received / total in whole numbers would be 0
                // until the end: 150 of 400 bytes gives 15000 / 400 = 37. An unknown total counts
                // as 0 percent and avoids a division by zero.
                const qint64 percent = download->total > 0 ? download->received * 100 / download->total : 0;
                description = l10n.engineDownloading(percent);
                QPushButton* stop =
                    keyedButton(trailing, ButtonKind::text, l10n.cancel(), QStringLiteral("engine-cancel-") + id);
                connect(stop, &QPushButton::clicked, this, [builds, id] {
                    if (builds) builds->cancel(id);
                });
                box->addWidget(stop);
            }
            auto* setting = new SettingRow({.title = engineBackendName(l10n, package.backend),
                                            .description = description,
                                            .trailing = trailing,
                                            .key = QStringLiteral("engine-package-row-") + id},
                                           row);
            lines->addWidget(setting);
            // The bar is for the transfer only; during installation the spinner in the row stands
            // in for it.
            if (download && !download->installing) {
                auto* bar = new QProgressBar(row);
                bar->setObjectName(QStringLiteral("engine-progress-") + id);
                // The bar shows no text of its own, so it borrows the row's progress text for
                // screen readers.
                bar->setAccessibleName(description);
                bar->setTextVisible(false);
                bar->setFixedHeight(4);
                if (download->total > 0) {
                    // Thousandths move more smoothly than whole percents: 150 of 400 bytes sets
                    // 375. The cap keeps the value in range if more arrives than the total
                    // announced, since QProgressBar ignores values outside its range.
                    bar->setRange(0, 1000);
                    bar->setValue(
                        static_cast<int>(std::min<qint64>(1000, download->received * 1000 / download->total)));
                } else {
                    bar->setRange(0, 0);  // indeterminate
                }
                auto* inset = new QHBoxLayout;
                inset->setContentsMargins(16, 0, 16, 10);
                inset->addWidget(bar);
                lines->addLayout(inset);
            }
            // Shown under the package the problem belongs to. A failed release check concerns no
            // single package and is reported beside the check button further down.
            if (engines.problem && engines.problemId == id && *engines.problem != EngineProblem::latest) {
                QLabel* problem = styledLabel(row, engineProblemMessage(l10n, *engines.problem), theme.text.bodySmall);
                applyTextStyle(problem, theme, theme.text.bodySmall, theme.error);
                problem->setObjectName(QStringLiteral("engine-problem-") + id);
                problem->setWordWrap(true);
                problem->setContentsMargins(16, 0, 16, 10);
                lines->addWidget(problem);
            }
            builds_->body()->addWidget(row);
        }
    }
    // No build and nothing to download: no empty card.
    if (first) {
        // The card is still a child of the body though in no layout. Unless hidden explicitly it
        // would appear together with the body, at its top left corner.
        builds_->hide();
    } else {
        layout->addWidget(builds_);
    }

    // Release check and the custom folder.
    auto* more = new SurfaceCard({.key = QStringLiteral("engine-more")}, m_body);
    more->body()->setSpacing(0);
    // Without download support the check row and its divider are left out, and the card holds just
    // the custom folder.
    if (m_downloads) {
        QHBoxLayout* box = nullptr;
        QWidget* trailing = trailingBox(more, box);
        // The spinner takes the button's place, so a second check can't be started from here while
        // one is under way.
        if (engines.checking) {
            auto* spinner = new Spinner(trailing, 18, 2);
            spinner->setObjectName(QStringLiteral("engine-checking"));
            box->addWidget(spinner);
        } else {
            QPushButton* check =
                keyedButton(trailing, ButtonKind::outlined, l10n.checkForUpdates(), QStringLiteral("engine-check"));
            connect(check, &QPushButton::clicked, this, [builds] {
                if (builds) detach(builds->checkLatest(), QStringLiteral("engine release check"));
            });
            box->addWidget(check);
        }
        more->body()->addWidget(new SettingRow({.title = l10n.engineCheckUpdates(),
                                                .description = l10n.engineCheckHint(),
                                                .trailing = trailing,
                                                .key = QStringLiteral("engine-check-row")},
                                               more));
        QString result;
        // The order matters: a failed check is reported ahead of any release or up-to-date result
        // still in the state. Before a check has brought any result none of the branches applies,
        // and no line is added.
        if (engines.problem == EngineProblem::latest) {
            result = l10n.engineProblemLatest();
        } else if (!engines.upToDate && engines.latest) {
            result = l10n.engineNewVersion(engineBuildLabel(engines.latest->version, engines.latest->build));
        } else if (engines.upToDate) {
            result = l10n.engineUpToDate();
        }
        if (!result.isEmpty()) {
            QLabel* line = styledLabel(more, result, theme.text.bodySmall, LabelTone::muted);
            line->setObjectName(QStringLiteral("engine-check-result"));
            line->setWordWrap(true);
            line->setContentsMargins(16, 0, 16, 12);
            more->body()->addWidget(line);
        }
        more->body()->addWidget(dividerLine(more));
    }
    QHBoxLayout* box = nullptr;
    QWidget* trailing = trailingBox(more, box);
    if (settings.customEngineDir) {
        QToolButton* clear =
            iconButton(trailing, AppIcon::close, l10n.loadClear(), QStringLiteral("engine-custom-clear"));
        // Clearing is expressed by assigning an empty optional string to customDir. The back end
        // is not set in this choice.
        connect(clear, &QToolButton::clicked, this, [controller] {
            if (!controller) return;
            HostController::EngineChoice choice;
            choice.customDir = std::optional<QString>();
            detach(controller->setEngine(choice), QStringLiteral("custom engine folder"));
        });
        box->addWidget(clear);
    }
    QPushButton* pick =
        keyedButton(trailing, ButtonKind::outlined, l10n.engineCustomPick(), QStringLiteral("engine-custom-pick"));
    // The wait for the picker runs on the section, not on this button, because a rebuild in the
    // meantime deletes the button.
    connect(pick, &QPushButton::clicked, this,
            [this] { detach(chooseFolder(), QStringLiteral("custom engine folder")); });
    box->addWidget(pick);
    // Shows the chosen folder's path, or the hint when none is set.
    more->body()->addWidget(new SettingRow({.title = l10n.engineCustomTitle(),
                                            .description = settings.customEngineDir.value_or(l10n.engineCustomHint()),
                                            .trailing = trailing,
                                            .key = QStringLiteral("engine-custom")},
                                           more));
    layout->addWidget(more);
    m_layout->addWidget(m_body);
    // An empty key must not reach findChild, where a null name matches any child. A control that
    // has vanished gets no focus back: after a click on "engine-download-" plus id, the row may
    // hold the cancel button, which has another key.
    if (!focusKey.isEmpty()) {
        if (auto* again = m_body->findChild<QWidget*>(focusKey)) again->setFocus(Qt::OtherFocusReason);
    }
}

// Lets the user pick an engine folder and stores it if the program is in it. Cancelling or
// choosing an unsuitable folder stores nothing, so the earlier choice stays in force.
QCoro::Task<> EngineSection::chooseFolder() {
    QPointer<EngineSection> self(this);
    const QString title = L10nContext::l10n(this).engineCustomTitle();
    const Pickers& pickers = m_scope.read(pickersProvider);
    auto picking = pickers.directory(title);
    const std::optional<QString> folder = co_await std::move(picking);
    // The section may have been deleted or hidden while the picker was open. self comes first,
    // since isVisible() already needs a living object.
    if (!self || !folder || !isVisible()) co_return;
    if (!holdsEngineProgram(*folder)) {
        showToast(this, L10nContext::l10n(this).engineCustomMissing(), AppIcon::error);
        co_return;
    }
    if (!m_host) co_return;
    HostController::EngineChoice choice;
    choice.customDir = std::optional<QString>(*folder);
    auto storing = m_host->setEngine(choice);
    // No member is used after this wait, so the section may be deleted during it without another
    // check of self.
    co_await std::move(storing);
}

}  // namespace vorblen
