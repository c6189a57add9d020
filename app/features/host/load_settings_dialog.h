// The load settings dialog: how one local model is loaded and run, edited on a working copy of its
// LoadOptions in six tabs and stored only on "Save" (served again at once when it is the running
// model). A view over the host and engine controllers' states; it keeps only its working options,
// the listed devices and the selected tab. Main thread.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/hardware_profile.h"
#include "app/engine/engine_catalog.h"
#include "app/engine/gpu_device.h"
#include "app/models/load_options.h"
#include "app/models/local_model.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vorblen {

class DialogRoute;
class EngineController;
class HostController;
class TextBlockRow;

enum class LoadTab { general, memory, performance, sampling, reasoning, advanced };
inline constexpr std::array<LoadTab, 6> kLoadTabs{LoadTab::general,  LoadTab::memory,    LoadTab::performance,
                                                  LoadTab::sampling, LoadTab::reasoning, LoadTab::advanced};

// "general", "memory", ...: the tab's part of its key "load-tab-<name>".
QString loadTabName(LoadTab tab);
// Whether an option shown on that tab is away from its default.
bool loadTabModified(const LoadOptions& options, LoadTab tab);
// Whether the K or V cache is quantized, which forces Flash Attention on.
bool flashForced(const LoadOptions& options);
// The blocked option names of the extra arguments, each once, in order of first appearance.
QStringList blockedExtraArgs(const QString& extraArgs);

// What the header, the panes and the footer read besides the working options, worked out anew
// from the controllers' states at every build.
struct LoadDialogFacts {
    ModelMeta meta;  // a plain text model's when the model has none
    PerformancePlan plan;
    bool running = false;
    std::optional<int> blocks;
    std::vector<LocalModel> draftCandidates;
    QList<EngineBackend> backends;  // installed, each once, in list order
    bool flashForced = false;
    QStringList blocked;
    GpuVendors vendors;
};

class LoadSettingsDialog : public QWidget {
    Q_OBJECT
public:
    LoadSettingsDialog(AppScope& scope, LocalModel model, DialogRoute& route, QWidget* parent);
    ~LoadSettingsDialog() override;

    const LoadOptions& options() const { return m_options; }
    // Applies a change to the working options and shows it.
    void set(const std::function<LoadOptions(const LoadOptions&)>& change);
    LoadTab tab() const { return m_tab; }
    void selectTab(LoadTab tab);
    const QList<GpuDevice>& devices() const { return m_devices; }
    // Whether the tab list is the vertical one (width at least 640).
    bool verticalTabs() const { return m_verticalTabs; }
    QScrollArea* content() const { return m_scroll; }
    // Whether the tab's entry in the list shows the dot of a changed tab.
    bool tabMarked(LoadTab tab) const;

    QSize sizeHint() const override;
    // As tall as it may be: the content scrolls, the dialog does not follow it.
    bool hasHeightForWidth() const override { return false; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    using Derived = LoadDialogFacts;
    Derived derived() const;
    // The parts of the options and states that decide which rows the pane has.
    QString paneShape() const;
    void buildFrame();
    QWidget* buildHeader();
    QWidget* buildTabItem(LoadTab tab, bool strip);
    void rebuildPane();
    void refresh();
    void refreshTabs();
    void refreshFooter();
    QCoro::Task<> save(bool reload);
    QCoro::Task<> listGpus();
    QCoro::Task<> pickFile(QString title, QStringList extensions, std::function<void(const QString&)> picked);

    // The panes (load_panes.cpp): the selected tab's rows under its hint.
    void fillPane(QVBoxLayout* layout);
    void generalPane(QVBoxLayout* layout, const Derived& d);
    void memoryPane(QVBoxLayout* layout, const Derived& d);
    void performancePane(QVBoxLayout* layout, const Derived& d);
    void samplingPane(QVBoxLayout* layout, const Derived& d);
    void reasoningPane(QVBoxLayout* layout, const Derived& d);
    void advancedPane(QVBoxLayout* layout, const Derived& d);

    AppScope& m_scope;
    QPointer<HostController> m_host;
    QPointer<EngineController> m_engines;
    LocalModel m_model;
    QPointer<DialogRoute> m_route;
    LoadOptions m_options;
    QList<GpuDevice> m_devices;
    LoadTab m_tab = LoadTab::general;
    bool m_verticalTabs = true;
    bool m_saving = false;
    QString m_shownShape;

    QWidget* m_list = nullptr;   // the vertical tab list
    QWidget* m_strip = nullptr;  // the horizontal strip
    QWidget* m_stripDivider = nullptr;
    QWidget* m_listDivider = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_save = nullptr;
    QPointer<TextBlockRow> m_extraArgs;
    std::array<QWidget*, 6> m_listItems{};
    std::array<QWidget*, 6> m_stripItems{};
};

// Opens the dialog for the model over the context's overlay host; completes when it closes.
QCoro::Task<> showLoadSettings(QWidget* context, AppScope& scope, QString modelId);

}  // namespace vorblen
