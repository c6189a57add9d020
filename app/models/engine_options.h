// The engine's option values that the load options store by name and a start resolves into its
// command line: attention, cache types, load and lazy modes, reasoning and speculation. No I/O;
// any thread.
#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace vorblen {

enum class FlashAttentionMode { Auto, On, Off };
enum class KvCacheType { F16, Q8_0, Q4_0 };
enum class LoadMode { Auto, Mmap, None, Mlock, MmapMlock, Dio };
enum class LazyMode { Auto, On, Off };
enum class ReasoningMode { Auto, On, Off };
enum class SpeculativeMode { Off, Auto, Mtp, Draft };

// The value's name as files store it ("auto", "q8_0", "mmapMlock", ...); unless said otherwise
// also its command-line form.
QString enumName(FlashAttentionMode value);
QString enumName(KvCacheType value);
QString enumName(LoadMode value);
QString enumName(LazyMode value);
QString enumName(ReasoningMode value);
QString enumName(SpeculativeMode value);

// The value of that exact name (case-sensitive), or none.
template <typename Enum>
std::optional<Enum> enumFromName(QStringView name);

// The engine's own word after "-lm" ("mmap+mlock" for MmapMlock); empty for Auto, which is never written.
QString loadModeEngineWord(LoadMode mode);

}  // namespace vorblen
