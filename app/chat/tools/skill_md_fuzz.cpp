// libFuzzer harness (scripts/fuzz) for parseSkillMd: any text, never a crash.
#include <QString>

#include "app/chat/tools/skill_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vorblen::parseSkillMd(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
