/*
 * Maps option enums to their stored names and back through one constant table per enum, so both
 * directions share a single spelling. The enumName overloads and the enumFromName specialisations
 * only pick the table; nameIn and findIn do the linear search. loadModeEngineWord has its own
 * switch because its words differ from the stored names for Auto and MmapMlock. There is no
 * mutable state, so calls may come in any order.
 */
#include "app/models/engine_options.h"

#include <array>
#include <utility>

namespace vorblen {

namespace {

// N is written out in each table and must match its rows. Too many rows fail to compile, but too
// few leave trailing entries with the zero enumerator and a null name.
template <typename Enum, std::size_t N>
using NameTable = std::array<std::pair<Enum, const char*>, N>;

constexpr NameTable<FlashAttentionMode, 3> kFlashAttentionNames{
    {{FlashAttentionMode::Auto, "auto"}, {FlashAttentionMode::On, "on"}, {FlashAttentionMode::Off, "off"}}};
constexpr NameTable<KvCacheType, 3> kKvCacheNames{
    {{KvCacheType::F16, "f16"}, {KvCacheType::Q8_0, "q8_0"}, {KvCacheType::Q4_0, "q4_0"}}};
// These spellings are the stored form. Changing one makes names saved under the old spelling come
// back from findIn as nullopt.
constexpr NameTable<LoadMode, 6> kLoadModeNames{{{LoadMode::Auto, "auto"},
                                                 {LoadMode::Mmap, "mmap"},
                                                 {LoadMode::None, "none"},
                                                 {LoadMode::Mlock, "mlock"},
                                                 {LoadMode::MmapMlock, "mmapMlock"},
                                                 {LoadMode::Dio, "dio"}}};
constexpr NameTable<LazyMode, 3> kLazyNames{{{LazyMode::Auto, "auto"}, {LazyMode::On, "on"}, {LazyMode::Off, "off"}}};
constexpr NameTable<ReasoningMode, 3> kReasoningNames{
    {{ReasoningMode::Auto, "auto"}, {ReasoningMode::On, "on"}, {ReasoningMode::Off, "off"}}};
constexpr NameTable<SpeculativeMode, 4> kSpeculativeNames{{{SpeculativeMode::Off, "off"},
                                                           {SpeculativeMode::Auto, "auto"},
                                                           {SpeculativeMode::Mtp, "mtp"},
                                                           {SpeculativeMode::Draft, "draft"}}};

// Returns the name of the first matching row, or an empty string when the value has no row, as a
// new enumerator would until it is added to the table.
template <typename Enum, std::size_t N>
QString nameIn(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, name] : table) {
        if (entry == value) return QString::fromLatin1(name);
    }
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> findIn(const NameTable<Enum, N>& table, QStringView name) {
    for (const auto& [entry, entryName] : table) {
        // The whole text must match, so "Auto" or "auto " finds nothing, and neither does an empty
        // name because no row has one.
        if (name == QLatin1String(entryName)) return entry;
    }
    return std::nullopt;
}

}  // namespace

QString enumName(FlashAttentionMode value) {
    return nameIn(kFlashAttentionNames, value);
}
QString enumName(KvCacheType value) {
    return nameIn(kKvCacheNames, value);
}
QString enumName(LoadMode value) {
    return nameIn(kLoadModeNames, value);
}
QString enumName(LazyMode value) {
    return nameIn(kLazyNames, value);
}
QString enumName(ReasoningMode value) {
    return nameIn(kReasoningNames, value);
}
QString enumName(SpeculativeMode value) {
    return nameIn(kSpeculativeNames, value);
}

// The enum can't be deduced from the argument, so callers name it, as in
// enumFromName<LoadMode>(name). That choice matters because "auto" occurs in five of the tables. A
// new enum needs its own specialisation, since the header only declares the template.
template <>
std::optional<FlashAttentionMode> enumFromName(QStringView name) {
    return findIn(kFlashAttentionNames, name);
}
template <>
std::optional<KvCacheType> enumFromName(QStringView name) {
    return findIn(kKvCacheNames, name);
}
template <>
std::optional<LoadMode> enumFromName(QStringView name) {
    return findIn(kLoadModeNames, name);
}
template <>
std::optional<LazyMode> enumFromName(QStringView name) {
    return findIn(kLazyNames, name);
}
template <>
std::optional<ReasoningMode> enumFromName(QStringView name) {
    return findIn(kReasoningNames, name);
}
template <>
std::optional<SpeculativeMode> enumFromName(QStringView name) {
    return findIn(kSpeculativeNames, name);
}

// The switch has no default, which lets a compiler warn when a new LoadMode lacks a case.
QString loadModeEngineWord(LoadMode mode) {
    switch (mode) {
        case LoadMode::Auto:
            return {};
        case LoadMode::Mmap:
            return QStringLiteral("mmap");
        case LoadMode::None:
            return QStringLiteral("none");
        case LoadMode::Mlock:
            return QStringLiteral("mlock");
        case LoadMode::MmapMlock:
            return QStringLiteral("mmap+mlock");
        case LoadMode::Dio:
            return QStringLiteral("dio");
    }
    // Reached only by a value outside the enumerators, which gives the same empty result as Auto.
    return {};
}

}  // namespace vorblen
