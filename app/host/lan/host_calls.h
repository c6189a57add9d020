// The host-call protocol's fixed texts, and the services behind some host calls that other parts
// of the host provide: the model switch and the image timing record (the host's own by default)
// and the shared document library, whose default answers as the host does while that service is
// off. Remote access is remote_access_controller.h's. The handlers themselves are
// LanController's (host_calls.cpp). Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_scope.h"
#include "app/core/host_answer.h"
#include "app/host/api_failure.h"
#include "app/host/model_switch.h"
#include "app/host/perf_monitor.h"
#include "app/models/local_model.h"

namespace vorblen {

namespace host_call {
// The untyped bodies, written as literal texts without a "type".
inline const QString kUnknownMethodBody = QStringLiteral(R"({"error":{"message":"Unknown method"}})");
inline const QString kNotWaitingBody = QStringLiteral(R"({"error":{"message":"Not waiting for this device"}})");
inline const QString kNotPaired = QStringLiteral("Not paired");
inline const QString kHostError = QStringLiteral("Host error");
inline const QString kVorblenError = QStringLiteral("vorblen_error");
// The caller key of the host's own chat.
inline const QString kLocalCaller = QStringLiteral("local");
}  // namespace host_call

// Starts serving the model (a text model on the engine, an image model on the image engine) and
// answers 200 {"model":<name>}, 409 busy or 500 start_failed.
QCoro::Task<HostAnswer> switchForHost(AppScope& scope, LocalModel model);
using ModelSwitcher = std::function<QCoro::Task<HostAnswer>(LocalModel model)>;
inline const Provider<ModelSwitcher> modelSwitcherProvider{
    "modelSwitcher", [](AppScope& scope) {
        return std::make_shared<ModelSwitcher>(
            [&scope](LocalModel model) { return switchForHost(scope, std::move(model)); });
    }};

// Records the last image generation (size and duration) for the performance view.
using ImageTimingRecorder = std::function<void(int width, int height, std::chrono::milliseconds elapsed)>;
inline const Provider<ImageTimingRecorder> imageTimingRecorderProvider{
    "imageTimingRecorder", [](AppScope& scope) {
        return std::make_shared<ImageTimingRecorder>(
            [&scope](int width, int height, std::chrono::milliseconds elapsed) {
                scope.read(perfMonitorProvider).recordImage(ImageTiming{width, height, elapsed});
            });
    }};

// A "library." call with the library folder setting (or none). The default answers as a host
// without a shared folder.
using LibraryCallHandler =
    std::function<QCoro::Task<HostAnswer>(std::optional<QString> folder, QString method, QString body)>;
QCoro::Task<HostAnswer> answerWithoutLibrary(std::optional<QString> folder, QString method, QString body);
inline const Provider<LibraryCallHandler> libraryCallHandlerProvider{
    "libraryCallHandler", [](AppScope&) { return std::make_shared<LibraryCallHandler>(&answerWithoutLibrary); }};

}  // namespace vorblen
