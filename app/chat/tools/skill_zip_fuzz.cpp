// libFuzzer harness (scripts/fuzz) for readZip: any archive gives files or a refusal, never a
// crash, and never more than the limits allow.
#include <QByteArray>
#include <cstdlib>
#include <exception>

#include "app/chat/tools/skill_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const vorblen::SkillFiles files =
            vorblen::readZip(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
        qsizetype total = 0;
        for (const auto& file : files.files) total += file.second.size();
        if (files.files.size() > std::size_t(vorblen::kSkillMaxFiles) || total > vorblen::kSkillContentMaxBytes) {
            std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
