/*
 * Compares the vault's epoch with the last one seen on each change signal and, when it moved,
 * drops the built chat controllers and counts the round once.
 */
#include "app/chat/chat_view_watch.h"

#include <QObject>
#include <memory>
#include <utility>

#include "app/store/key_vault.h"

namespace vorblen {

void watchChatView(AppScope& scope, std::vector<WatchedChat> chats) {
    KeyVault& vault = scope.read(keyVaultProvider);
    auto seenEpoch = std::make_shared<int>(vault.state().epoch);
    AppScope* at = &scope;
    QObject::connect(&vault, &NotifierBase::changed, &vault, [at, vault = &vault, seenEpoch, chats = std::move(chats)] {
        const int epoch = vault->state().epoch;
        if (epoch == *seenEpoch) return;
        *seenEpoch = epoch;
        bool dropped = false;
        for (const WatchedChat& chat : chats) {
            if (!at->isBuilt(*chat.provider)) continue;
            // Disposal comes before invalidate(): it reaches the controller through the scope, and
            // after the drop that read would build a new one.
            chat.dispose(*at);
            at->invalidate(*chat.provider);
            dropped = true;
        }
        if (dropped) at->read(chatRebuildsProvider).count();
    });
}

}  // namespace vorblen
