// The skill library, switches, imports and tools as the chat controller's tool kit has them: every
// action reads the skills folder from the scope's skillsDirectoryProvider when it is called, and
// the blocking work (listing, parsing, imports) runs on worker threads. Main thread.
#pragma once

#include "app/chat/chat_tool_kit.h"
#include "app/core/app_scope.h"

namespace vorblen {

// Fills the kit's skill entries. The scope must outlive the kit (the kit is one of its providers).
void addSkillKit(ChatToolKit& kit, AppScope& scope);

}  // namespace vorblen
