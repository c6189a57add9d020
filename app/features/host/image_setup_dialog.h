// The image setup dialog: how one image model is loaded into the image server (full checkpoint
// or diffusion model with its component files), its default generation settings and its device
// and memory choices, edited on a working copy of its ImageSetup and stored only on "Save". A
// view over the host controller; it keeps only the working copy and the listed devices. Main
// thread.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/core/app_scope.h"
#include "app/engine/gpu_device.h"
#include "app/models/image_setup.h"
#include "app/models/local_model.h"

class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class DialogRoute;
class HostController;

// "VAE", "CLIP-L", ..., the LLM's in the language.
QString componentLabel(const AppLocalizations& l10n, ImageComponent component);

class ImageSetupDialog : public QWidget {
    Q_OBJECT
public:
    ImageSetupDialog(AppScope& scope, LocalModel model, DialogRoute& route, QWidget* parent);
    ~ImageSetupDialog() override;

    const ImageSetup& setup() const { return m_setup; }
    // Applies a change to the working copy and shows it.
    void set(const std::function<ImageSetup(const ImageSetup&)>& change);
    const QList<GpuDevice>& devices() const { return m_devices; }
    QScrollArea* content() const { return m_scroll; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // What decides which rows the sections have; typed numbers leave their fields in place.
    QString shape() const;
    void refresh();
    void rebuildSections();
    QWidget* buildHeader();
    void fillSections(QWidget* pane, QVBoxLayout* layout);
    QCoro::Task<> pick(ImageComponent component);
    QCoro::Task<> save();
    QCoro::Task<> listGpus();

    AppScope& m_scope;
    QPointer<HostController> m_host;
    LocalModel m_model;
    QPointer<DialogRoute> m_route;
    ImageSetup m_setup;
    QList<GpuDevice> m_devices;
    bool m_saving = false;
    QString m_shownShape;
    QToolButton* m_close = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_save = nullptr;
};

// Opens the dialog for the model over the context's overlay host; completes when it closes.
QCoro::Task<> showImageSetup(QWidget* context, AppScope& scope, QString modelId);

}  // namespace vorblen
