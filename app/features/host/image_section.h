// The Models page's "Image generation" block: the image service card (engine, start and stop,
// what the service does), its error banner, the import button and the image models in one radio
// group, each with its setup button and a menu to remove it. A view over the host controller,
// the image controller and the performance monitor; it keeps nothing of its own but what it last
// drew. A flow that waited drops its toast when the section is gone. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/host/host_state.h"
#include "app/host/images/image_controller.h"
#include "app/host/perf_monitor.h"

class QButtonGroup;
class QVBoxLayout;

namespace vorblen {

class HostController;

// Whether the file is the image server program by its name (case ignored).
bool isImageEngineFile(const QString& path);

class ImageSection : public QWidget {
    Q_OBJECT
public:
    ImageSection(AppScope& scope, QWidget* parent);

    // Redraws when what the section shows changed.
    void render(const HostState& host, const ImageState& image, const PerfState& perf,
                const std::optional<QString>& engine);
    // Puts the section's controls after the widget in the Tab order; answers the last of them.
    QWidget* chainTabOrder(QWidget* after);

private:
    struct Shown {
        std::vector<LocalModel> models;  // the image models, in list order
        std::optional<QString> selected;
        ImageState image;
        std::optional<QString> runningName;
        std::optional<ImageTiming> lastImage;
        std::optional<QString> engine;
        bool operator==(const Shown&) const = default;
    };
    void renderFromControllers();
    void rebuild();
    QWidget* buildServiceCard();
    QWidget* buildModelRow(const LocalModel& model, bool busy, QWidget* parent);
    QCoro::Task<> importFlow();
    QCoro::Task<> pickEngineFlow();

    AppScope& m_scope;
    QPointer<HostController> m_host;
    QPointer<ImageController> m_images;
    QPointer<PerfMonitor> m_perf;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    QButtonGroup* m_radios = nullptr;
    std::optional<Shown> m_shown;
};

}  // namespace vorblen
