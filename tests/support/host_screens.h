// The fixture of the host screens' tests: the LAN test's scope (a host controller in a temporary
// folder, the real LAN controller over the built native library, a key vault with the lock off),
// the image controller over the host controller with no image server until one is chosen (the
// fake is `sd`), plus what the screens need: a themed,
// localized root to build them under, answers for the file pickers and a hand-set wall clock.
#pragma once

#include <QDateTime>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>

#include "app/engine/llama_server_process.h"
#include "app/ui/app_theme.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/real_engine.h"

class QWidget;

namespace vorblen {
class HostShell;
}

namespace vorblen::test {

class HostScreensTest : public LanTest {
protected:
    HostScreensTest();
    ~HostScreensTest() override;

    // A root at the size with the theme, the English texts (or the locale's) and the app style;
    // it is an overlay host, so dialogs and toasts of the screens under it land in it.
    QWidget* root(QSize size = {1100, 760}, Brightness brightness = Brightness::light,
                  const QString& locale = QStringLiteral("en"));
    // A screen built over the scope, filling a new root, shown at the screen's corner.
    template <typename Screen>
    Screen* shownFilling(QSize size, Brightness brightness) {
        QWidget* parent = root(size, brightness);
        auto* built = new Screen(*harness.scope, parent);
        fillAndShow(parent, built);
        return built;
    }
    // The host controller with its files read.
    HostController& host();
    // The real local API server and backend for this scope, with stored settings holding the key;
    // call before host().
    void useLocalApi(const QString& key);
    // The host shell filling a light root of that size, shown.
    HostShell* shell(QSize size);
    // Before the host controller is read: the real engine as its engine, the real local API with
    // this key on the harness's port.
    void useRealEngine(const RealEngine& engine, const QString& apiKey);
    // Then (useRealEngine first when it was not called) the host serving the tiny model (or the
    // model file given; one thread, this context) with the local API on; both stop with the
    // fixture. A failure fails the test (check HasFatalFailure()).
    void serveRealEngine(const RealEngine& engine, const QString& apiKey, int context = 4096,
                         const QString& model = {});
    // The engine's process while it serves.
    qint64 enginePid() const { return m_server->processIdForTesting(); }

    // What the pickers answer, in order; an empty answer cancels. The titles they were opened with.
    std::deque<std::optional<QString>> pickedDirectories;
    std::deque<QStringList> pickedFiles;
    QStringList pickerTitles;
    QDateTime now = QDateTime::currentDateTime();

private:
    static void fillAndShow(QWidget* parent, QWidget* child);

    std::unique_ptr<QWidget> m_root;
    std::shared_ptr<LlamaServerProcess> m_server = std::make_shared<LlamaServerProcess>();
    bool m_realEngine = false;
    bool m_serving = false;
};

}  // namespace vorblen::test
