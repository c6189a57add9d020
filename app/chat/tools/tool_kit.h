// The chat controller's tool kit over the real tools: what the program installs in
// chatToolKitProvider. Tools not built yet keep the missing kit's behaviour (no tools; their
// actions fail with StateError "chat tools not built"). Main thread.
#pragma once

#include "app/chat/chat_tool_kit.h"

namespace vorblen {

ChatToolKit realChatToolKit();
// The same with what needs the scope's folders: the skill library, switches and imports.
ChatToolKit realChatToolKit(AppScope& scope);

}  // namespace vorblen
