// Where the chat screen's tests start: a window with the kit's scopes (light theme, still motion,
// English, overlays) and a page stack, a real device controller in a temporary vault that runs
// against a scripted host on manual timers (or, unpaired, against none), links that record which
// page the screen asked for, and pickers that answer what the test says. Main thread.
#pragma once

#include <QPushButton>
#include <QSize>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/app_scope.h"
#include "app/ui/app_theme.h"
#include "tests/support/manual_time.h"
#include "tests/support/scripted_chat_controller.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
class ChatPage;
class PageStack;
}  // namespace vorblen

namespace vorblen::test {

class ChatScreenFixture : public ::testing::Test {
protected:
    enum class Host {
        scripted,  // a controller that runs here and talks to `host`
        none,      // the paired host's controller, never paired
    };

    explicit ChatScreenFixture(Host kind = Host::scripted);
    ~ChatScreenFixture() override;

    // The controller's connect() unless connected, then a new chat page in that shade as the
    // stack's root, shown (in place of the one before).
    ChatPage* start(bool connect = true, QSize size = {900, 700}, Brightness shade = Brightness::light);
    DeviceController& chat();

    // Every link the chat screen reaches records its name in `opened` instead of opening a page.
    void recordLinks();
    // The folder picker answers this (none: cancelled); the file picker answers these paths.
    void answerFolder(std::optional<QString> folder);
    void answerFiles(QStringList paths);

    // The text put in the composer and sent, as Enter on a closed palette would not.
    void type(const QString& text);
    QString toast();
    bool idle();
    // The visible button of that key anywhere over the window, waited for; null if none comes.
    QPushButton* button(const QString& key);
    // A new conversation holding `count` messages, user and assistant in turn.
    QString chatWithMessages(int count);
    // A reply the scripted host gives, as its final item's body.
    static std::string replyOf(const std::string& text);

    ManualTime time;
    ChatVault vault;
    AppScope scope;
    std::shared_ptr<ScriptedHostChannel> host = std::make_shared<ScriptedHostChannel>();
    std::shared_ptr<ScriptedChatController> controller;  // empty for Host::none
    QWidget root;
    PageStack* stack = nullptr;
    ChatPage* page = nullptr;
    QStringList opened;
};

}  // namespace vorblen::test
