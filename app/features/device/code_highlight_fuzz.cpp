// libFuzzer harness (scripts/fuzz) for the code highlighter: the first byte picks a grammar, the
// rest is the code. Every span lies inside the code, and the work stays within its step budget.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/features/device/code_highlight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QStringList languages = vorblen::highlightLanguages();
    const QString language = languages[data[0] % languages.size()];
    const QString code = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const auto result = vorblen::highlightSpans(code, language);
    if (!result) return 0;
    if (result->steps > vorblen::kHighlightStepsPerChar * (code.size() + 1)) std::abort();
    for (const vorblen::HighlightSpan& span : result->spans)
        if (span.start < 0 || span.length <= 0 || span.start + span.length > code.size()) std::abort();
    return 0;
}
