// Rebuilds the chat controllers when the key vault's view changes. A chat controller reads its
// content key and content root (real or decoy) once, while it loads; it learns of another view only
// by being built again. So whenever the vault's epoch moves, each watched controller that is built
// is disposed and its provider dropped, and the next read builds one that loads again under the new
// key. A reset is seen the same way: it hands out a new content key, and the vault raises the epoch
// whenever the key in use differs from the one last handed out. A controller that never got a key
// (still waiting for an unlock) holds no content and is left to finish its wait.
//
// Controllers not built yet stay unbuilt: the watch never builds one. Screens that hold a controller
// read it again when chatRebuildsProvider's count moves, which it does once the dropped ones are
// gone. Main thread; the watch lives as long as the vault.
#pragma once

#include <functional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/notifier.h"

namespace vorblen {

// A chat controller's provider, with how to dispose of the controller it built.
struct WatchedChat {
    template <typename Controller>
    WatchedChat(const Provider<Controller>& provider)  // implicit: callers pass a list of providers
        : provider(&provider), dispose([&provider](AppScope& scope) { scope.read(provider).dispose(); }) {}

    const ProviderBase* provider;
    std::function<void(AppScope&)> dispose;
};

// How many times the watch dropped the chat controllers.
class ChatRebuilds : public Notifier<int> {
public:
    ChatRebuilds() : Notifier<int>(0) {}
    void count() { setState(state() + 1); }
};

inline const Provider<ChatRebuilds> chatRebuildsProvider{"chatRebuilds",
                                                         [](AppScope&) { return std::make_shared<ChatRebuilds>(); }};

// Builds the key vault when it is not yet built.
void watchChatView(AppScope& scope, std::vector<WatchedChat> chats);

}  // namespace vorblen
