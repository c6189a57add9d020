// The rows of the load settings dialog's six tabs. Every row edits one option of the working
// options through set(); an option set back to empty leaves the choice to the engine side.
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/engine_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/load_rows.h"
#include "app/features/host/load_settings_dialog.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

using Changes = LoadOptions::Changes;

// The device option's value for running on the CPU. It is a stored choice of its own: an empty
// device option means automatic and does not compare equal to it, so the GPU rows stay for
// automatic.
const QString kNone = QStringLiteral("none");

// Gives the entries of an option row with the enum values as ints, in the order of the list passed
// in. The handlers get such an int back and cast it to the enum.
template <typename E>
OptionList enumOptions(const std::vector<std::pair<E, QString>>& choices) {
    std::vector<std::pair<int, QString>> list;
    for (const auto& [value, label] : choices) list.emplace_back(static_cast<int>(value), label);
    return optionsOf(list);
}

// The selected value of a row built with enumOptions(). It uses the same cast to int, because a
// value held in another type might match none of the entries.
template <typename E>
QVariant enumValue(E value) {
    return QVariant::fromValue(static_cast<int>(value));
}

// The automatic, on and off entries shared by the flash attention, lazy loading and reasoning
// rows. The enum has to have values named Auto, On and Off.
template <typename E>
std::vector<std::pair<E, QString>> threeWay(const AppLocalizations& l10n) {
    return {{E::Auto, l10n.optionAuto()}, {E::On, l10n.optionOn()}, {E::Off, l10n.optionOff()}};
}

// Trimming is used just for the test: "   " gives an empty option, while " a " is kept with its
// spaces. Callers use it where a blank text has to mean that nothing is chosen.
std::optional<QString> textOrNone(const QString& text) {
    if (text.trimmed().isEmpty()) return std::nullopt;
    return text;
}

}  // namespace

// Fills the empty layout with the current tab's hint and then its rows. The values the rows show
// are read from the working options at this moment, and which rows there are depends on those
// options and on the derived facts.
void LoadSettingsDialog::fillPane(QVBoxLayout* layout) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QString hint;
    switch (m_tab) {
        case LoadTab::general:
            hint = l10n.loadTabGeneralHint();
            break;
        case LoadTab::memory:
            hint = l10n.loadTabMemoryHint();
            break;
        case LoadTab::performance:
            hint = l10n.loadTabPerformanceHint();
            break;
        case LoadTab::sampling:
            hint = l10n.loadSamplingHint();
            break;
        case LoadTab::reasoning:
            hint = l10n.loadTabReasoningHint();
            break;
        case LoadTab::advanced:
            hint = l10n.loadTabAdvancedHint();
            break;
    }
    // The layout has to be installed on a widget already: this widget becomes the parent of the
    // hint, the rows and the headings, and so owns them.
    QWidget* pane = layout->parentWidget();
    QLabel* hintLabel = styledLabel(pane, hint, theme.text.bodySmall, LabelTone::muted);
    hintLabel->setObjectName(QStringLiteral("load-tab-hint"));
    hintLabel->setWordWrap(true);
    layout->addWidget(hintLabel);
    // Worked out once and lent to the pane for the length of this call. Row handlers run later, so
    // they must copy what they need from it and never keep a reference.
    const Derived d = derived();
    switch (m_tab) {
        case LoadTab::general:
            generalPane(layout, d);
            break;
        case LoadTab::memory:
            memoryPane(layout, d);
            break;
        case LoadTab::performance:
            performancePane(layout, d);
            break;
        case LoadTab::sampling:
            samplingPane(layout, d);
            break;
        case LoadTab::reasoning:
            reasoningPane(layout, d);
            break;
        case LoadTab::advanced:
            advancedPane(layout, d);
            break;
    }
}

void LoadSettingsDialog::generalPane(QVBoxLayout* layout, const Derived& d) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* pane = layout->parentWidget();
    // Turns a set of changed fields into an edit for set(), which applies it to the options it
    // passes in, so fields not named keep their values. Handlers capture this lambda by value,
    // because the local is gone by the time a row changes.
    auto change = [this](Changes changes) { set([changes](const LoadOptions& o) { return o.copyWith(changes); }); };
    // Needs all three: a model in this format, an NVIDIA device and no CUDA 13 engine in the list.
    // The banner just informs; it changes no option.
    if (d.meta.nvfp4 && d.vendors.nvidia && !d.backends.contains(EngineBackend::Cuda13)) {
        layout->addWidget(new StatusBanner(
            {.tone = BannerTone::info, .text = l10n.nvfp4Hint(), .key = QStringLiteral("load-nvfp4-hint")}, pane));
    }
    std::vector<QWidget*> rows;
    // With one engine or none there is nothing to choose, so the row is left out.
    if (d.backends.size() > 1) {
        // The empty string stands for following the general engine choice. It is also the starting
        // value, so a stored engine that is not in the list is shown as following, while the
        // option itself stays as it is.
        OptionList choices{{QVariant(QString()), l10n.loadEngineFollow()}};
        QString value;
        for (EngineBackend backend : d.backends) {
            choices.emplace_back(QVariant(enumName(backend)), engineBackendName(l10n, backend));
            if (m_options.engine == enumName(backend)) value = enumName(backend);
        }
        rows.push_back(new OptionRow({.key = QStringLiteral("load-engine"),
                                      .title = l10n.loadEngine(),
                                      .description = l10n.loadEngineHint(),
                                      .value = QVariant(value),
                                      .options = choices,
                                      .onChanged =
                                          [this](const QVariant& chosen) {
                                              // The name is copied out of the variant for the
                                              // edit. The option is set before the devices are
                                              // listed, so that the listing starts with the new
                                              // engine in the working options.
                                              const QString name = chosen.toString();
                                              set([name](const LoadOptions& o) {
                                                  return o.copyWith({.engine = textOrNone(name)});
                                              });
                                              // The devices depend on the engine.
                                              detach(listGpus(), QStringLiteral("load settings devices"));
                                          }},
                                     pane));
    }
    // An empty string is automatic and "none" is the CPU. Both entries are there even while no
    // devices are listed; the GPUs follow in the order of m_devices, with the id as the value and
    // the name as the label.
    OptionList devices{{QVariant(QString()), l10n.optionAuto()}, {QVariant(kNone), l10n.optionCpu()}};
    for (const GpuDevice& device : m_devices) devices.emplace_back(QVariant(device.id), device.name);
    rows.push_back(new OptionRow({.key = QStringLiteral("load-device"),
                                  .title = l10n.loadDevice(),
                                  .value = QVariant(m_options.device.value_or(QString())),
                                  .options = devices,
                                  .onChanged =
                                      [change](const QVariant& chosen) {
                                          const QString id = chosen.toString();
                                          // Just the empty id clears the option. Choosing the CPU
                                          // stores "none", so it stays distinct from automatic
                                          // when the options are read back.
                                          change({.device = id.isEmpty() ? std::nullopt : std::optional<QString>(id)});
                                      }},
                                 pane));
    // Layers on the GPU mean nothing on the CPU, so the row is left out then. The stored number is
    // not cleared and is there again when another device is chosen.
    const bool cpu = m_options.device == kNone;
    if (!cpu) {
        rows.push_back(new LayersRow({.label = l10n.loadGpuLayers(),
                                      .value = m_options.gpuLayers,
                                      .layerCount = d.blocks,
                                      .onChanged = [change](std::optional<int> v) { change({.gpuLayers = v}); },
                                      .key = QStringLiteral("load-ngl")},
                                     pane));
    }
    // The planned context size is passed as the automatic figure, apart from the value, so an
    // unset option stays empty instead of taking over the plan's number. A size set by hand may
    // lie between 2048 and 262144.
    rows.push_back(new NumberRow({.label = l10n.loadContext(),
                                  .hint = l10n.loadContextHint(),
                                  .value = m_options.contextSize,
                                  .automatic = static_cast<int>(d.plan.contextSize),
                                  .minimum = 2048,
                                  .maximum = 262144,
                                  .onChanged = [change](std::optional<int> v) { change({.contextSize = v}); },
                                  .key = QStringLiteral("load-ctx")},
                                 pane));
    addRowCard(layout, pane, rows);

    addSectionHeading(layout, pane, l10n.loadSectionPrompt());
    // A prompt of nothing but blanks clears the option through textOrNone(). Any other text is
    // stored as typed, up to 8000 characters.
    addRowCard(
        layout, pane,
        {new TextBlockRow({.label = l10n.loadSystemPrompt(),
                           .hint = l10n.loadSystemPromptHint(),
                           .text = m_options.systemPrompt.value_or(QString()),
                           .maxLength = 8000,
                           .onChanged = [change](const QString& text) { change({.systemPrompt = textOrNone(text)}); },
                           .minLines = 3,
                           .maxLines = 8,
                           .key = QStringLiteral("load-system-prompt")},
                          pane)});
}

void LoadSettingsDialog::memoryPane(QVBoxLayout* layout, const Derived& d) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* pane = layout->parentWidget();
    auto change = [this](Changes changes) { set([changes](const LoadOptions& o) { return o.copyWith(changes); }); };
    // One list for both cache rows, so that they offer the same types in the same order.
    const std::vector<std::pair<KvCacheType, QString>> caches{{KvCacheType::F16, QStringLiteral("F16")},
                                                              {KvCacheType::Q8_0, QStringLiteral("Q8_0")},
                                                              {KvCacheType::Q4_0, QStringLiteral("Q4_0")}};
    std::vector<QWidget*> rows;
    // The main cache type has no empty state, so this row has no entry for leaving it open. The
    // row after it does, since its option may be unset.
    rows.push_back(new OptionRow(
        {.key = QStringLiteral("load-kv"),
         .title = l10n.loadKvCache(),
         .description = l10n.loadKvCacheHint(),
         .value = enumValue(m_options.kvCacheType),
         .options = enumOptions(caches),
         .onChanged = onChangedOf<int>([change](int v) { change({.kvCacheType = static_cast<KvCacheType>(v)}); }),
         .inlineChoice = true},
        pane));
    // The extra entry -1 stands for an unset option, that is, the same type as the main cache.
    // This works as long as no value of the enum is negative.
    OptionList vCaches{{QVariant::fromValue(-1), l10n.loadVCacheSame()}};
    for (const OptionList::value_type& entry : enumOptions(caches)) vCaches.push_back(entry);
    rows.push_back(new OptionRow(
        {.key = QStringLiteral("load-v-cache"),
         .title = l10n.loadVCache(),
         .value = m_options.vCacheType ? enumValue(*m_options.vCacheType) : QVariant(-1),
         .options = vCaches,
         .onChanged = onChangedOf<int>([change](int v) {
             // Undoes the mapping of the entries: -1 becomes an empty option, and a value from 0
             // up is cast back to its cache type.
             change({.vCacheType = v < 0 ? std::nullopt : std::optional<KvCacheType>(static_cast<KvCacheType>(v))});
         })},
        pane));
    // A quantized cache needs Flash Attention: shown on and fixed, the stored choice untouched.
    rows.push_back(new OptionRow(
        {.key = QStringLiteral("load-flash-attention"),
         .title = QStringLiteral("Flash Attention"),
         .description = d.flashForced ? std::optional<QString>(l10n.loadFlashAttentionForced()) : std::nullopt,
         .value = enumValue(d.flashForced ? FlashAttentionMode::On : m_options.flashAttention),
         .options = enumOptions(threeWay<FlashAttentionMode>(l10n)),
         .onChanged = d.flashForced ? std::function<void(const QVariant&)>() : onChangedOf<int>([change](int v) {
             // This handler is passed on just when the mode is free to choose. The forced row gets
             // an empty function instead, and that keeps the shown "On" from ever being written
             // over the stored mode.
             change({.flashAttention = static_cast<FlashAttentionMode>(v)});
         }),
         .inlineChoice = true},
        pane));
    // Zero is a real choice here and differs from an empty option, which is shown as the engine's
    // default and leaves the number to it.
    rows.push_back(new NumberRow({.label = l10n.loadCheckpoints(),
                                  .hint = l10n.loadCheckpointsHint(),
                                  .value = m_options.ctxCheckpoints,
                                  .emptyLabel = l10n.optionEngineDefault(),
                                  .minimum = 0,
                                  .maximum = 1024,
                                  .onChanged = [change](std::optional<int> v) { change({.ctxCheckpoints = v}); },
                                  .key = QStringLiteral("load-checkpoints")},
                                 pane));
    // Fitting into GPU memory and offloading the cache are left out when the CPU is chosen. An
    // unset device counts as not the CPU, so automatic keeps both rows. Their stored values are
    // not touched.
    if (m_options.device != kNone) {
        rows.push_back(new SwitchRow({.title = l10n.loadFit(),
                                      .description = l10n.loadFitHint(),
                                      .value = m_options.fitMemory,
                                      .onChanged = [change](bool on) { change({.fitMemory = on}); },
                                      .key = QStringLiteral("load-fit")},
                                     pane));
        rows.push_back(new SwitchRow({.title = l10n.loadKvOffload(),
                                      .description = l10n.loadKvOffloadHint(),
                                      .value = m_options.kvOffload,
                                      .onChanged = [change](bool on) { change({.kvOffload = on}); },
                                      .key = QStringLiteral("load-kv-offload")},
                                     pane));
    }
    addRowCard(layout, pane, rows);

    addSectionHeading(layout, pane, l10n.loadSectionFiles());
    // None is a mode of its own, shown as plain reading. It is stored like the others and must not
    // be taken for an unset option, which is the part Auto plays here.
    const std::vector<std::pair<LoadMode, QString>> modes{{LoadMode::Auto, l10n.optionAuto()},
                                                          {LoadMode::Mmap, l10n.loadModeMmap()},
                                                          {LoadMode::None, l10n.loadModeRead()},
                                                          {LoadMode::Mlock, l10n.loadModeMlock()},
                                                          {LoadMode::MmapMlock, l10n.loadModeMmapMlock()},
                                                          {LoadMode::Dio, l10n.loadModeDio()}};
    std::vector<QWidget*> files;
    // The value and the entries go through the same int cast, and the handler casts back. A new
    // mode therefore needs just an entry in the list above to be offered here.
    files.push_back(new OptionRow(
        {.key = QStringLiteral("load-mode"),
         .title = l10n.loadMode(),
         .description = l10n.loadModeHint(),
         .value = enumValue(m_options.loadMode),
         .options = enumOptions(modes),
         .onChanged = onChangedOf<int>([change](int v) { change({.loadMode = static_cast<LoadMode>(v)}); })},
        pane));
    files.push_back(new OptionRow(
        {.key = QStringLiteral("load-lazy"),
         .title = l10n.loadLazy(),
         .description = l10n.loadLazyHint(),
         .value = enumValue(m_options.lazyMode),
         .options = enumOptions(threeWay<LazyMode>(l10n)),
         .onChanged = onChangedOf<int>([change](int v) { change({.lazyMode = static_cast<LazyMode>(v)}); }),
         .inlineChoice = true},
        pane));
    // Kept in a local because it is used twice: as the row's label and, captured by value, as the
    // title of the file dialog opened later.
    const QString shardsTitle = l10n.loadShards();
    files.push_back(new PathListRow(
        {.label = shardsTitle,
         .hint = l10n.loadShardsHint(),
         .paths = m_options.shards,
         .addLabel = l10n.loadShardsAdd(),
         .removeTooltip = l10n.loadClear(),
         .canAdd = m_options.shards.size() < 8,
         .onAdd =
             [this, shardsTitle] {
                 // The picker runs detached, so the click returns at once and the callback comes
                 // whenever a file is chosen. The text passed last names the task.
                 detach(pickFile(shardsTitle, {QStringLiteral("gguf")},
                                 [this](const QString& path) {
                                     // The limit is checked again because canAdd was worked out
                                     // when the pane was filled, and the list may have grown while
                                     // the picker was open. A path with a comma, one already
                                     // listed and a ninth one are dropped without a message.
                                     if (path.contains(QLatin1Char(',')) || m_options.shards.contains(path) ||
                                         m_options.shards.size() >= 8)
                                         return;
                                     set([path](const LoadOptions& o) {
                                         // Appends to a copy of the list in the options handed to
                                         // the edit, not to the one seen when the pane was built,
                                         // so shards added in between are kept. The order of
                                         // adding is the order of the list.
                                         return o.copyWith({.shards = QStringList(o.shards) << path});
                                     });
                                 }),
                        QStringLiteral("load settings shard"));
             },
         .onRemove =
             [this](const QString& path) {
                 set([path](const LoadOptions& o) {
                     // Works on a copy, as the options come in as const. removeAll() matches the
                     // whole path, and since adding refuses duplicates, it normally takes out a
                     // single entry.
                     QStringList kept = o.shards;
                     kept.removeAll(path);
                     return o.copyWith({.shards = kept});
                 });
             },
         .key = QStringLiteral("load-shards")},
        pane));
    addRowCard(layout, pane, files);
}

void LoadSettingsDialog::performancePane(QVBoxLayout* layout, const Derived& d) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* pane = layout->parentWidget();
    auto change = [this](Changes changes) { set([changes](const LoadOptions& o) { return o.copyWith(changes); }); };
    // Shortens the number rows of this pane. A row passes either an automatic figure or a label
    // for the empty state, and nullopt for the other. The lambda captures by reference, which
    // holds because it is called just while the pane is being built; the apply function it passes
    // on must own its captures.
    auto number = [&](const QString& key, const QString& label, std::optional<QString> hint, std::optional<int> value,
                      std::optional<int> automatic, std::optional<QString> empty, int minimum, int maximum,
                      std::function<void(std::optional<int>)> apply) {
        return new NumberRow({.label = label,
                              .hint = std::move(hint),
                              .value = value,
                              .automatic = automatic,
                              .emptyLabel = std::move(empty),
                              .minimum = minimum,
                              .maximum = maximum,
                              .onChanged = std::move(apply),
                              .key = key},
                             pane);
    };
    // The two thread counts take their automatic figures from the plan, so these follow the
    // machine and the options. The batch sizes have fixed ones, 2048 and 512. The figures are for
    // display: an unset option stays unset.
    addRowCard(layout, pane,
               {number(QStringLiteral("load-threads"), l10n.loadThreads(), l10n.loadThreadsHint(), m_options.threads,
                       static_cast<int>(d.plan.threads), std::nullopt, 1, 128,
                       [change](std::optional<int> v) { change({.threads = v}); }),
                number(QStringLiteral("load-batch-threads"), l10n.loadBatchThreads(), std::nullopt,
                       m_options.batchThreads, static_cast<int>(d.plan.batchThreads), std::nullopt, 1, 128,
                       [change](std::optional<int> v) { change({.batchThreads = v}); }),
                number(QStringLiteral("load-batch"), l10n.loadBatch(), std::nullopt, m_options.batchSize, 2048,
                       std::nullopt, 32, 65536, [change](std::optional<int> v) { change({.batchSize = v}); }),
                number(QStringLiteral("load-ubatch"), l10n.loadUbatch(), std::nullopt, m_options.ubatchSize, 512,
                       std::nullopt, 32, 65536, [change](std::optional<int> v) { change({.ubatchSize = v}); })});

    // A model that does not tell its number of experts counts as having 0. The section needs at
    // least two, so 0 and 1 both leave it out, and the stored values of its rows remain.
    const int experts = static_cast<int>(d.meta.experts.value_or(0));
    if (experts > 1) {
        addSectionHeading(layout, pane, l10n.loadSectionMoe());
        // The CPU layers are counted against the same number of blocks as the GPU layers on the
        // general tab. The default number of experts used is passed on just if the model states
        // it. For the cache an empty option is shown as off, so that row has a label and no
        // automatic figure.
        addRowCard(layout, pane,
                   {new LayersRow({.label = l10n.loadCpuMoe(),
                                   .hint = l10n.loadCpuMoeHint(),
                                   .value = m_options.cpuMoeLayers,
                                   .layerCount = d.blocks,
                                   .automaticLabel = l10n.loadCpuMoeAuto(),
                                   .noneLabel = l10n.loadCpuMoeNone(),
                                   .onChanged = [change](std::optional<int> v) { change({.cpuMoeLayers = v}); },
                                   .key = QStringLiteral("load-cpu-moe")},
                                  pane),
                    new ExpertsRow(
                        {.label = l10n.loadExpertsUsed(),
                         .hint = l10n.loadExpertsUsedHint(),
                         .value = m_options.expertsUsed,
                         .defaultUsed = d.meta.expertsUsed ? std::optional<int>(static_cast<int>(*d.meta.expertsUsed))
                                                           : std::nullopt,
                         .experts = experts,
                         .onChanged = [change](std::optional<int> v) { change({.expertsUsed = v}); },
                         .key = QStringLiteral("load-experts")},
                        pane),
                    number(QStringLiteral("load-moe-cache"), l10n.loadMoeCache(), l10n.loadMoeCacheHint(),
                           m_options.moeCacheMib, std::nullopt, l10n.optionOff(), 0, 1048576,
                           [change](std::optional<int> v) { change({.moeCacheMib = v}); })});
    }

    addSectionHeading(layout, pane, l10n.loadSectionSpeculative());
    // A model that says nothing about such layers counts as 0 and so has no built-in head; one
    // layer is enough for having it.
    const bool mtpHead = d.meta.nextn.value_or(0) >= 1;
    std::vector<std::pair<SpeculativeMode, QString>> modes;
    // The stored mode is the starting point and is right for models with a head. Without one it
    // may be replaced below by the value of the entry that stands for it.
    QVariant value = enumValue(m_options.speculative);
    if (mtpHead) {
        modes = {{SpeculativeMode::Auto, l10n.loadSpeculativeAuto()},
                 {SpeculativeMode::Off, l10n.optionOff()},
                 {SpeculativeMode::Mtp, l10n.loadSpeculativeMtp()}};
    } else {
        // Without a built-in head "Off" stands for the default as well, and choosing it keeps the value.
        const SpeculativeMode offValue =
            m_options.speculative == SpeculativeMode::Off ? SpeculativeMode::Off : SpeculativeMode::Auto;
        // The entry carries Off if Off is stored and Auto otherwise. With Auto stored, picking
        // "Off" therefore hands back Auto, and the option does not change by being confirmed.
        modes = {{offValue, l10n.optionOff()}};
        // Points the selection at the one entry made above, so a stored Mtp, which has no entry
        // here, is shown as "Off" too. Draft is spared because it has an entry of its own, added
        // next.
        if (m_options.speculative != SpeculativeMode::Draft) value = enumValue(offValue);
    }
    // Drafting needs a second model, so the mode is offered just when there is a candidate for it.
    // It comes last in both lists, with or without a built-in head.
    if (!d.draftCandidates.empty()) modes.emplace_back(SpeculativeMode::Draft, l10n.loadSpeculativeDraft());
    std::vector<QWidget*> rows;
    rows.push_back(new OptionRow(
        {.key = QStringLiteral("load-speculative"),
         .title = l10n.loadSpeculative(),
         .description = l10n.loadSpeculativeHint(),
         .value = value,
         .options = enumOptions(modes),
         .onChanged = onChangedOf<int>([change](int v) { change({.speculative = static_cast<SpeculativeMode>(v)}); })},
        pane));
    // Which draft model to use matters in this mode alone. In the other modes the row is left out
    // and the chosen model stays stored.
    if (m_options.speculative == SpeculativeMode::Draft) {
        // The empty string is the entry for no draft model, and textOrNone() turns it back into an
        // unset option. Candidates are stored by id and shown by name.
        OptionList drafts{{QVariant(QString()), l10n.loadDraftNone()}};
        for (const LocalModel& candidate : d.draftCandidates)
            drafts.emplace_back(QVariant(candidate.id), candidate.name);
        rows.push_back(new OptionRow(
            {.key = QStringLiteral("load-draft-model"),
             .title = l10n.loadDraftModel(),
             .value = QVariant(m_options.draftModelId.value_or(QString())),
             .options = drafts,
             .onChanged =
                 [change](const QVariant& chosen) { change({.draftModelId = textOrNone(chosen.toString())}); }},
            pane));
    }
    const SpeculativeMode mode = m_options.speculative;
    // Auto counts just with a built-in head: a model without one, left on Auto, drafts nothing and
    // gets no row for the number of tokens. With a head the same Auto shows it. The automatic
    // figure is 3, and 1 to 64 can be set.
    if (mode == SpeculativeMode::Mtp || mode == SpeculativeMode::Draft || (mode == SpeculativeMode::Auto && mtpHead)) {
        rows.push_back(number(QStringLiteral("load-draft-tokens"), l10n.loadDraftTokens(), std::nullopt,
                              m_options.draftTokens, 3, std::nullopt, 1, 64,
                              [change](std::optional<int> v) { change({.draftTokens = v}); }));
    }
    addRowCard(layout, pane, rows);
}

// Needs nothing derived from the model or the engine, so that parameter has no name. Every row
// here edits an optional value, and leaving it empty hands the choice to the engine, or for the
// seed to chance.
void LoadSettingsDialog::samplingPane(QVBoxLayout* layout, const Derived&) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* pane = layout->parentWidget();
    auto change = [this](Changes changes) { set([changes](const LoadOptions& o) { return o.copyWith(changes); }); };
    const QString engineDefault = l10n.optionEngineDefault();
    // Shortens the decimal rows, which share the label for the empty state. Like the number helper
    // of the performance tab it captures by reference and must not outlive this call; the apply
    // function is moved into the row.
    auto decimal = [&](const QString& key, const QString& label, std::optional<double> value, double minimum,
                       double maximum, std::function<void(std::optional<double>)> apply) {
        return new DecimalRow({.label = label,
                               .value = value,
                               .emptyLabel = engineDefault,
                               .minimum = minimum,
                               .maximum = maximum,
                               .onChanged = std::move(apply),
                               .key = key},
                              pane);
    };
    // Zero is a value to be sent and not the same as empty: a temperature of 0 is stored as 0,
    // while an emptied field returns to the engine's default. The presence penalty alone may go
    // below zero, down to -2. The seed ends at 2147483647, the largest 32-bit signed int, as it is
    // kept in an int.
    addRowCard(layout, pane,
               {decimal(QStringLiteral("load-temperature"), l10n.loadTemperature(), m_options.temperature, 0, 5,
                        [change](std::optional<double> v) { change({.temperature = v}); }),
                new NumberRow({.label = QStringLiteral("Top K"),
                               .value = m_options.topK,
                               .emptyLabel = engineDefault,
                               .minimum = 0,
                               .maximum = 100000,
                               .onChanged = [change](std::optional<int> v) { change({.topK = v}); },
                               .key = QStringLiteral("load-top-k")},
                              pane),
                decimal(QStringLiteral("load-top-p"), QStringLiteral("Top P"), m_options.topP, 0, 1,
                        [change](std::optional<double> v) { change({.topP = v}); }),
                decimal(QStringLiteral("load-min-p"), QStringLiteral("Min P"), m_options.minP, 0, 1,
                        [change](std::optional<double> v) { change({.minP = v}); }),
                decimal(QStringLiteral("load-repeat-penalty"), l10n.loadRepeatPenalty(), m_options.repeatPenalty, 0, 5,
                        [change](std::optional<double> v) { change({.repeatPenalty = v}); }),
                decimal(QStringLiteral("load-presence-penalty"), l10n.loadPresencePenalty(), m_options.presencePenalty,
                        -2, 2, [change](std::optional<double> v) { change({.presencePenalty = v}); }),
                new NumberRow({.label = l10n.loadSeed(),
                               .value = m_options.seed,
                               .emptyLabel = l10n.optionRandom(),
                               .minimum = 0,
                               .maximum = 2147483647,
                               .onChanged = [change](std::optional<int> v) { change({.seed = v}); },
                               .key = QStringLiteral("load-seed")},
                              pane)});
}

// The rows depend on each other: the mode decides whether there is a budget, and the budget
// whether there is a message. What is hidden keeps its stored value, so going back brings it up
// again.
void LoadSettingsDialog::reasoningPane(QVBoxLayout* layout, const Derived&) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* pane = layout->parentWidget();
    auto change = [this](Changes changes) { set([changes](const LoadOptions& o) { return o.copyWith(changes); }); };
    std::vector<QWidget*> rows;
    rows.push_back(new OptionRow(
        {.key = QStringLiteral("load-reasoning"),
         .title = l10n.loadReasoning(),
         .description = l10n.loadReasoningHint(),
         .value = enumValue(m_options.reasoning),
         .options = enumOptions(threeWay<ReasoningMode>(l10n)),
         .onChanged = onChangedOf<int>([change](int v) { change({.reasoning = static_cast<ReasoningMode>(v)}); }),
         .inlineChoice = true},
        pane));
    // Off hides the budget rows; their values stay in the options.
    if (m_options.reasoning != ReasoningMode::Off) {
        // An empty budget means no limit, while 0 is a limit of its own. The two must not be
        // merged, as they stand for opposite ends.
        rows.push_back(new NumberRow({.label = l10n.loadReasoningBudget(),
                                      .hint = l10n.loadReasoningBudgetHint(),
                                      .value = m_options.reasoningBudget,
                                      .emptyLabel = l10n.optionUnlimited(),
                                      .minimum = 0,
                                      .maximum = 1048576,
                                      .onChanged = [change](std::optional<int> v) { change({.reasoningBudget = v}); },
                                      .key = QStringLiteral("load-reasoning-budget")},
                                     pane));
        // An unset budget counts as 0 here, so both no limit and a limit of 0 leave the message
        // out; a budget of 256, say, brings the row.
        if (m_options.reasoningBudget.value_or(0) > 0) {
            // A blank message clears the option through textOrNone(), so that no empty text is
            // stored as if it had been chosen.
            rows.push_back(new TextBlockRow(
                {.label = l10n.loadReasoningMessage(),
                 .hint = l10n.loadReasoningMessageHint(),
                 .text = m_options.reasoningBudgetMessage.value_or(QString()),
                 .maxLength = 500,
                 .onChanged = [change](const QString& text) { change({.reasoningBudgetMessage = textOrNone(text)}); },
                 .minLines = 1,
                 .maxLines = 2,
                 .singleLine = true,
                 .key = QStringLiteral("load-reasoning-message")},
                pane));
        }
    }
    addRowCard(layout, pane, rows);
}

void LoadSettingsDialog::advancedPane(QVBoxLayout* layout, const Derived& d) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* pane = layout->parentWidget();
    auto change = [this](Changes changes) { set([changes](const LoadOptions& o) { return o.copyWith(changes); }); };

    // Holds the buttons at the end of the template row, as a row takes one trailing widget. The
    // margins are zero so that the buttons line up with the row's edge.
    auto* trailing = new QWidget(pane);
    auto* buttons = new QHBoxLayout(trailing);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    // There is something to clear just while a file is chosen, so without one the row has the
    // choose button alone.
    if (m_options.chatTemplateFile) {
        auto* clear = new QToolButton(trailing);
        clear->setObjectName(QStringLiteral("load-chat-template-clear"));
        clear->setAutoRaise(true);
        clear->setToolTip(l10n.loadClear());
        // The button shows an icon and no text, so a screen reader needs this name; the tooltip is
        // for the mouse.
        clear->setAccessibleName(l10n.loadClear());
        clear->setIconSize(QSize(18, 18));
        // Drawn for the screen's pixel ratio, so that it stays sharp on scaled displays. The size
        // of 18 has to agree with the icon size set above.
        clear->setIcon(QIcon(appIcon(AppIcon::close, theme.onSurfaceVariant, 18, devicePixelRatioF())));
        connect(clear, &QToolButton::clicked, this, [change] { change({.chatTemplateFile = std::nullopt}); });
        buttons->addWidget(clear);
    }
    const QString templateTitle = l10n.loadChatTemplate();
    QPushButton* choose =
        keyedButton(trailing, ButtonKind::outlined, l10n.loadChooseFile(), QStringLiteral("load-chat-template-pick"));
    // The dialog is the receiver of the connection, so the handler goes away with it. The title
    // and the change function are captured by value, since both locals are gone when the button is
    // pressed. The path is stored as picked; the file is not opened here.
    connect(choose, &QPushButton::clicked, this, [this, templateTitle, change] {
        detach(
            pickFile(templateTitle,
                     {QStringLiteral("jinja"), QStringLiteral("jinja2"), QStringLiteral("j2"), QStringLiteral("txt")},
                     [change](const QString& path) { change({.chatTemplateFile = path}); }),
            QStringLiteral("load settings chat template"));
    });
    buttons->addWidget(choose);
    std::vector<QWidget*> rows;
    // The description doubles as the display of the choice: the path of the chosen file, or the
    // general hint while there is none.
    rows.push_back(new SettingRow({.title = templateTitle,
                                   .description = m_options.chatTemplateFile.value_or(l10n.loadChatTemplateHint()),
                                   .trailing = trailing,
                                   .key = QStringLiteral("load-chat-template")},
                                  pane));
    // Unlike the other texts, this one is a plain string and not an optional, so blank input is
    // stored as it is and textOrNone() is not used. The note names the arguments that are blocked,
    // joined by spaces, and is left out if there are none.
    auto* extra = new TextBlockRow(
        {.label = l10n.loadExtraArgs(),
         .hint = l10n.loadExtraArgsHint(),
         .note = d.blocked.isEmpty()
                     ? std::nullopt
                     : std::optional<QString>(l10n.loadExtraArgsBlocked(d.blocked.join(QLatin1Char(' ')))),
         .text = m_options.extraArgs,
         .maxLength = 4000,
         .onChanged = [change](const QString& text) { change({.extraArgs = text}); },
         .minLines = 2,
         .maxLines = 6,
         .monospace = true,
         .placeholder = QStringLiteral("--no-context-shift --moe-cache-cpu-share 0.5"),
         .key = QStringLiteral("load-extra-args")},
        pane);
    // Keeps the row at hand for the dialog beyond this call. The pane is its parent and owns it,
    // so the pointer is good just as long as this pane stands.
    m_extraArgs = extra;
    rows.push_back(extra);
    addRowCard(layout, pane, rows);

    addSectionHeading(layout, pane, l10n.loadSectionRope());
    const QString modelDefault = l10n.optionModelDefault();
    // Both rows name the model as the source of the default, not the engine as on the sampling
    // tab. No minimum or maximum is passed, so the limits are whatever the row type has by itself.
    // One hint on the first row serves both.
    addRowCard(layout, pane,
               {new DecimalRow({.label = l10n.loadRopeBase(),
                                .hint = l10n.loadRopeHint(),
                                .value = m_options.ropeFreqBase,
                                .emptyLabel = modelDefault,
                                .onChanged = [change](std::optional<double> v) { change({.ropeFreqBase = v}); },
                                .key = QStringLiteral("load-rope-base")},
                               pane),
                new DecimalRow({.label = l10n.loadRopeScale(),
                                .value = m_options.ropeFreqScale,
                                .emptyLabel = modelDefault,
                                .onChanged = [change](std::optional<double> v) { change({.ropeFreqScale = v}); },
                                .key = QStringLiteral("load-rope-scale")},
                               pane)});
}

}  // namespace vorblen
