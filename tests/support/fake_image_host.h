// The host as the image controller sees it, for tests until the host controller serves it: a
// model list, the two image settings, the text engine's device, a real generation gate, the graphics devices to
// report, and a record of the calls the controller made.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>
#include <vector>

#include "app/core/errors.h"
#include "app/host/images/image_controller.h"

namespace vorblen::test {

class FakeImageHost : public ImageHost {
public:
    std::vector<LocalModel> modelList;
    std::optional<QString> selectedImage;
    std::optional<QString> chosenEngine;
    std::optional<QString> textDevice;
    GenerationGate generationGate{[] { return std::optional<int>(); }};
    QList<GpuDevice> gpus;
    std::optional<QString> selectFailure;  // selectImageModel fails with this StateError

    std::vector<bool> servingCalls;
    std::vector<std::optional<QString>> selections;

    std::vector<LocalModel> models() const override { return modelList; }
    std::optional<QString> selectedImageModelId() const override { return selectedImage; }
    std::optional<QString> imageEnginePath() const override { return chosenEngine; }
    std::optional<QString> deviceLabel() const override { return textDevice; }
    GenerationGate& gate() override { return generationGate; }
    QCoro::Task<> selectImageModel(std::optional<QString> id) override {
        selections.push_back(id);
        if (selectFailure) throw StateError(*selectFailure);
        selectedImage = id;
        co_return;
    }
    void setImageServing(bool serving) override { servingCalls.push_back(serving); }
    QCoro::Task<QList<GpuDevice>> freshGpus() override {
        auto copy = gpus;  // co_return of a member would move it out
        co_return copy;
    }
};

}  // namespace vorblen::test
