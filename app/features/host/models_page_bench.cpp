// The Models page with 500 models against an empty page, in the same run: the longest main-loop
// stall while the state is published, 60 speed changes arrive and the list scrolls to its end.
// Prints "figure NAME VALUE" lines only.
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/features/host/models_page.h"
#include "tests/support/host_screens.h"
#include "tests/support/loop_stall_probe.h"

namespace vorblen {
namespace {

constexpr int kModels = 500;
constexpr int kSpeedChanges = 60;
constexpr int kRounds = 5;

// Makes a loaded state with the given number of models. The loaded flag matters: without it the
// page would stay on its spinner and the rounds would measure nothing of the list.
HostState listOf(int count) {
    HostState state;
    state.loaded = true;
    state.settings = HostSettings{};
    for (int i = 0; i < count; ++i) {
        LocalModel m;
        // Padded to four digits, so model 7 becomes m-0007 and the ids all have the same length.
        m.id = QStringLiteral("m-%1").arg(i, 4, 10, QLatin1Char('0'));
        m.name = QStringLiteral("Model %1 Instruct Q4_K_M").arg(i);
        m.path = QStringLiteral("/models/") + m.id + QStringLiteral(".gguf");
        m.size = 4'000'000'000LL + i;
        m.architecture = QStringLiteral("llama");
        m.meta = ModelMeta{};
        state.models.push_back(m);
    }
    // The guard is needed because front() on an empty vector is undefined.
    if (count > 0) state.settings->selectedModelId = state.models.front().id;
    return state;
}

// Sorts its own copy, so the caller's order stays. Five values give index 2, the true median; an
// even count gives the upper of the middle two. The input must not be empty.
double middleOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class ModelsPageBench : public test::HostScreensTest {
protected:
    // The longest stall of one round on a fresh page: publish, the speed changes, the scroll; and
    // of each of the three alone, for the reader.
    struct Phases {
        // The whole is the longest single stall over the round, not the sum of the other three.
        double whole = 0, publish = 0, speeds = 0, scroll = 0;
    };

    Phases round(const HostState& state) {
        QWidget* parent = root({1100, 760});
        auto* layout = new QVBoxLayout(parent);
        auto* page = new ModelsPage(*harness.scope, parent);
        layout->addWidget(page);
        parent->show();
        // Handles the first show and layout before the probes start, so that work is left out of
        // the figures.
        QApplication::processEvents();
        Phases phases;
        test::LoopStallProbe probe;
        test::LoopStallProbe publishing;
        page->render(state, {});
        QApplication::processEvents();
        publishing.stop();
        phases.publish = publishing.longestMs();
        test::LoopStallProbe changing;
        PerfState perf;
        for (int i = 0; i < kSpeedChanges; ++i) {
            if (!state.models.empty()) {
                // The remainder walks through the models and wraps round. With 500 models the 60
                // changes reach m-0000 to m-0059, with speeds from 10 to 69; earlier speeds stay
                // in the map.
                perf.modelSpeeds[state.models[static_cast<size_t>(i) % state.models.size()].id] = 10.0 + i;
            }
            perf.replies = i;
            page->render(state, perf);
            QApplication::processEvents();
        }
        changing.stop();
        phases.speeds = changing.longestMs();
        test::LoopStallProbe scrolling;
        auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("models-scroll"));
        QScrollBar* bar = scroll->verticalScrollBar();
        // At least 1, as a step of zero would keep the loop below from ending.
        const int step = std::max(1, bar->pageStep());
        for (int at = 0; at < bar->maximum(); at += step) {
            bar->setValue(at);
            QApplication::processEvents();
        }
        // The loop stops short of the end: with a maximum of 1000 and a step of 400 it visits 0,
        // 400 and 800, and this line adds 1000.
        bar->setValue(bar->maximum());
        QApplication::processEvents();
        scrolling.stop();
        probe.stop();
        phases.scroll = scrolling.longestMs();
        phases.whole = probe.longestMs();
        return phases;
    }
};

TEST_F(ModelsPageBench, FiveHundredModelsAgainstAnEmptyPage) {
    host();
    const HostState many = listOf(kModels);
    const HostState none = listOf(0);
    std::vector<double> full, empty, publish, speeds, scroll;
    // Full and empty rounds take turns, so a slow spell of the machine weighs on both sides of the
    // ratio.
    for (int i = 0; i < kRounds; ++i) {
        const Phases phases = round(many);
        full.push_back(phases.whole);
        publish.push_back(phases.publish);
        speeds.push_back(phases.speeds);
        scroll.push_back(phases.scroll);
        empty.push_back(round(none).whole);
    }
    const double m = middleOf(full);
    // The floor keeps the division below from dividing by zero when the empty page shows no
    // measurable stall.
    const double e = std::max(middleOf(empty), 0.001);
    std::printf("models-page stall ms %.2f empty ms %.2f ratio %.2f\n", m, e, m / e);
    std::printf("of which: publishing %.2f ms, speed changes %.2f ms, scrolling %.2f ms\n", middleOf(publish),
                middleOf(speeds), middleOf(scroll));
    std::printf("figure models_page_stall_ratio %.3f\n", m / e);
}

}  // namespace
}  // namespace vorblen
