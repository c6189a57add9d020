// The Models page: heading, the service card, the error and battery banners, the import and scan
// buttons, one row per listed model (diffed by id, reused) and the slot of the image section.
// Renders the host state and the performance state; turns clicks into host controller verbs and
// their answers into toasts. A flow that waited drops its result when the page is gone.
// Main thread.
#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/app_scope.h"
#include "app/host/host_state.h"
#include "app/host/perf_monitor.h"

class QButtonGroup;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace vorblen {

class HostController;
class ImageSection;
class ModelRow;
class ServiceCard;
class StatusBanner;

class ModelsPage : public QWidget {
    Q_OBJECT
public:
    ModelsPage(AppScope& scope, QWidget* parent);

    // Redraws from the given states (the controllers' own unless a test passes others).
    void render(const HostState& host, const PerfState& perf);
    ModelRow* row(const QString& id) const { return m_rows.value(id); }
    QScrollArea* scrollArea() const { return m_scroll; }

    // The slot holding the image section; the load settings opener (the dialog by default).
    QVBoxLayout* imageSectionSlot() const { return m_imageSlot; }
    ImageSection* imageSection() const { return m_imageSection; }
    void setLoadSettingsOpener(std::function<void(const QString& id)> opener) {
        m_openLoadSettings = std::move(opener);
    }

private:
    void renderFromControllers();
    void renderBanners(const HostState& host);
    void renderList(const HostState& host, const PerfState& perf);
    QCoro::Task<> importFlow();
    QCoro::Task<> scanOtherAppsFlow();
    QCoro::Task<> scanFolderFlow();
    QCoro::Task<> addProjectorFlow(QString id);
    void onMenu(const QString& id, const QString& value);

    AppScope& m_scope;
    QPointer<HostController> m_host;
    QPointer<PerfMonitor> m_perf;
    QStackedLayout* m_stack;
    QScrollArea* m_scroll;
    ServiceCard* m_card;
    QVBoxLayout* m_banners;
    std::optional<HostError> m_shownError;
    std::optional<bool> m_shownBattery;
    QPushButton* m_import;
    QPushButton* m_scan;
    QPushButton* m_scanFolder;
    QPushButton* m_addExternal;
    QWidget* m_empty;
    QWidget* m_listCard;
    QVBoxLayout* m_list;
    QButtonGroup* m_radios;
    QHash<QString, ModelRow*> m_rows;
    QStringList m_order;
    QVBoxLayout* m_imageSlot;
    ImageSection* m_imageSection;
    std::function<void(const QString&)> m_openLoadSettings;
};

}  // namespace vorblen
