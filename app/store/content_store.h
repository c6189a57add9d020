// The key vault's handle on the chat content it protects: erase all chat content, erase the
// decoy content, and fill the host chat's decoy content with a few ordinary conversations sealed
// under the decoy key. The content folders are "device", "host-chat" and "phone-chat" (each
// through its provider; one that cannot be resolved is left out), real content directly in
// each, decoy content in its sub-folder ".s".
//
// Wipes never fail: each deletion that fails is passed over. Seeding stops at the first failure
// and throws it; each file is written whole (temporary file, flush, rename), so a failure never
// leaves a part of one. Main thread.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/conversation_record.h"

namespace vorblen {

// Views for the call's length only: the key is not copied where nobody would wipe it.
struct SealArguments {
    std::string_view key;
    QString label;
    std::string_view plain;
};
// Makes a sealed file of the content (the native library's sealFile); throws on failure.
using SealFile = std::function<std::string(const SealArguments&)>;
// The native library's sealFile (app/bridge/storage.h).
SealFile nativeSealFile();

struct ContentStore {
    std::function<QCoro::Task<>()> wipe;
    std::function<QCoro::Task<>()> wipeDecoy;
    std::function<QCoro::Task<>(std::string decoyKey, QString localeTag)> seed;
};

// Its three operations do nothing; the start-up overrides it with appContentStore.
ContentStore inertContentStore();
inline const Provider<ContentStore> contentStoreProvider{
    "contentStore", [](AppScope&) { return std::make_shared<ContentStore>(inertContentStore()); }};

// Binds the operations to the content folders of the scope, which must outlive the store.
ContentStore appContentStore(AppScope& scope, SealFile seal = nativeSealFile());

// Three preset conversations in the language of the tag ("en", "zh", "zh_Hant", "pt", ...; a tag
// without a set of its own gives English), placed on recent evenings before now.
std::vector<Conversation> decoyConversations(const QString& localeTag, const QDateTime& now);

}  // namespace vorblen
