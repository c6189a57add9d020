/*
 * Collects tools for the host chat's requests from a chain of sources and ties their lifetime to
 * the controller's. The constructor fills m_sources, afterReady() launches their start-up work
 * without waiting for it, extraTools() asks them in turn and drops clashing names, and dispose()
 * lets them go before the base class ends. Sources reach back through the callbacks of owner(),
 * which mostly hold a plain pointer to the controller, so a source that resumes late must ask
 * alive() before it calls another one. build() has to follow construction, which is why
 * controllers are made through makeLocalChatController().
 */
#include "app/host/local_chat_controller.h"

#include <QPointer>
#include <QSet>
#include <utility>

#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/local_host_channel.h"

namespace vorblen {

std::shared_ptr<HostChannel> makeLocalHostChannel(AppScope& scope) {
    return std::make_shared<LocalHostChannel>(&scope.read(lanControllerProvider), scope.read(hostNameProvider));
}

LocalChatController::LocalChatController(AppScope& scope, QObject* parent) : DeviceController(scope, parent) {
    const ChatToolSources& chain = scope.read(localChatToolSourcesProvider);
    for (const ChatToolSourceMaker& make : chain.makers) {
        // A maker may return null to take no part; the order of the others stays as it was.
        if (auto source = make(scope, owner())) m_sources.push_back(std::move(source));
    }
}

LocalChatController::~LocalChatController() {
    // Virtual dispatch in a destructor ends at this class, hence the qualified call. The flag
    // keeps sources from being disposed twice when dispose() was called earlier.
    LocalChatController::dispose();
}

void LocalChatController::dispose() {
    if (!m_sourcesDisposed) {
        // Set before the loop, so that a source whose disposal leads back here does not start the
        // loop again.
        m_sourcesDisposed = true;
        for (const auto& source : m_sources) source->dispose();
    }
    DeviceController::dispose();
}

ChatToolSourceOwner LocalChatController::owner() {
    ChatToolSourceOwner owner;
    owner.state = [this]() -> const DeviceState& { return state(); };
    owner.update = [this](const std::function<void(DeviceState&)>& change) { updateState(change); };
    // The weak pointer covers a controller already destroyed, disposed() one that has ended but
    // still exists.
    owner.alive = [self = QPointer<LocalChatController>(this)] { return self && !self->disposed(); };
    owner.approveToolCall = [this](ToolApproval approval) { return approveToolCall(std::move(approval)); };
    owner.readSealedJson = [this](QString name) { return readSealedJson(std::move(name)); };
    owner.writeSealedJson = [this](QString name, Json value) {
        return writeSealedJson(std::move(name), std::move(value));
    };
    owner.contentPath = [this](const QString& name) { return contentPath(name); };
    return owner;
}

QString LocalChatController::chatDirectory() {
    return scope().read(localChatDirectoryProvider);
}

std::shared_ptr<HostChannel> LocalChatController::makeLocalChannel() {
    return scope().read(localChatChannelProvider)(scope());
}

QCoro::Task<> LocalChatController::afterReady() {
    for (const auto& source : m_sources) {
        if (disposed()) break;
        // Detached, so a source that waits for something holds up neither the next source nor the
        // chat.
        detach(source->afterReady(), QStringLiteral("host chat tool source start-up"));
    }
    co_return;
}

QCoro::Task<std::vector<ChatTool>> LocalChatController::extraTools(Conversation conversation,
                                                                   std::shared_ptr<ToolGathering> gathering) {
    QPointer self(this);
    std::vector<ChatTool> tools;
    // A copy: the chain holds its sources for as long as one of them is asked.
    for (const auto sources = m_sources; const auto& source : sources) {
        // The controller may have gone during the last co_await, so self is tested before
        // disposed() touches it. The tools gathered so far are still returned.
        if (!self || disposed()) break;
        // A snapshot, because the source gets the same gathering and may enter its own names while
        // it works. Checked against the live set, its tools would then count as clashes with
        // themselves.
        const QSet<QString> takenBefore = gathering->taken;
        auto adding = source->extraTools(conversation, gathering);
        std::vector<ChatTool> added = co_await std::move(adding);
        QSet<QString> kept;
        for (ChatTool& tool : added) {
            // With "a" taken before, a source that offers a, b, b adds one b: takenBefore drops a,
            // kept drops the second b.
            if (takenBefore.contains(tool.name) || kept.contains(tool.name)) continue;
            kept.insert(tool.name);
            gathering->taken.insert(tool.name);
            tools.push_back(std::move(tool));
        }
    }
    co_return tools;
}

std::shared_ptr<LocalChatController> makeLocalChatController(AppScope& scope) {
    auto controller = std::make_shared<LocalChatController>(scope);
    // After construction, so that the flavour's overrides take part.
    controller->build();
    return controller;
}

}  // namespace vorblen
