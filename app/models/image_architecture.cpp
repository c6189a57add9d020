/*
 * Derives an architecture name from the known substrings that occur in a model's tensor names.
 * Names flow one at a time into a signature, from a plain list or from a SAX pass over a
 * safetensors header, and the collected bits are then tested in a fixed order where the first
 * match wins. The in-memory and on-disk readers share the length decoding and the classifier, and
 * both compare the declared length with the bytes present before they touch the header.
 */
#include "app/models/image_architecture.h"

#include <array>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/async/worker_task.h"
#include "app/models/model_file.h"

namespace vorblen {
namespace {

// Each value is an index into kMarkTexts and also a bit of m_seen, so both lists must keep the
// same order. kMarks stays last as the count, now 18, and must not exceed the signature's 32 bits.
enum Mark {
    kEmbInImage,
    kTxtModeBlocksQ,
    kDoubleStreamModulationImg,
    kSingleBlocks47,
    kDoubleBlocks,
    kSingleBlocks,
    kDistilledGuidance,
    kJointBlocks,
    kImgMlpGate,
    kTxtIn,
    kTxtNorm,
    kImgIn,
    kTransformerBlocks,
    kConditionerEmbedders1,
    kLabelEmb,
    kCondStageModelModel,
    kCondStageModel,
    kInputBlocks,
    kMarks,
};

// Matched anywhere in a name, so a prefix makes no difference, and one name can set several marks:
// single_blocks.47.linear1.weight sets kSingleBlocks47 and kSingleBlocks. An entry left out would
// be an empty view, which find matches in every name.
constexpr std::array<std::string_view, kMarks> kMarkTexts = {
    "emb_in.image.weight",
    "txt_mode_blocks.0.q_proj.weight",
    "double_stream_modulation_img.lin.weight",
    "single_blocks.47.linear1.weight",
    "double_blocks.",
    "single_blocks.",
    "distilled_guidance_layer",
    "joint_blocks.",
    "img_mlp.gate_layer",
    "txt_in.",
    "txt_norm.",
    "img_in.",
    "transformer_blocks.",
    "conditioner.embedders.1",
    "diffusion_model.label_emb.",
    "cond_stage_model.model.transformer.",
    "cond_stage_model.transformer.",
    "model.diffusion_model.input_blocks.",
};

// Keeps only the top-level keys' marks; the values are parsed (the JSON must be valid) and dropped.
class TopLevelKeys : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TopLevelKeys(TensorSignature* signature) : m_signature(signature) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        ++m_depth;
        m_sawObject = true;
        return true;
    }
    // The outer object's keys arrive at depth 1. In {"__metadata__":{"joint_blocks.q":"x"}} the
    // inner key arrives at depth 2 and sets no mark.
    bool key(string_t& text) override {
        if (m_depth == 1) m_signature->add(std::string_view(text));
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 0) return false;  // the header must be an object
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool isObject() const { return m_sawObject; }

private:
    // False at depth 0 stops the parser, so a header that is a bare string or number is refused.
    bool scalar() const { return m_depth > 0; }

    TensorSignature* m_signature;
    int m_depth = 0;
    bool m_sawObject = false;
};

// The header length in the file's first 8 bytes, when it is one we read.
std::optional<qint64> headerLength(QByteArrayView first8) {
    if (first8.size() < 8) return std::nullopt;
    uint64_t raw = 0;
    // Little-endian: the loop starts at the last byte, so 10 00 00 00 00 00 00 00 gives 16. The
    // cast to uint8_t keeps a byte of 0x80 or more from spreading its sign over the higher bits.
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<uint8_t>(first8[i]);
    const auto length = static_cast<int64_t>(raw);
    // Eight 0xff bytes have become -1 here and fail the lower bound; 2 is the size of {}, the
    // shortest object.
    if (length < 2 || length > kSafetensorsHeaderLimit) return std::nullopt;
    return length;
}

}  // namespace

void TensorSignature::add(std::string_view name) {
    for (int i = 0; i < kMarks; ++i) {
        // Bits are set and not cleared, so the order of the names has no effect, and a mark
        // already seen skips its search.
        if (!m_seen[i] && name.find(kMarkTexts[i]) != std::string_view::npos) m_seen.set(i);
    }
}

void TensorSignature::add(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    add(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// The order of the rows carries meaning. Names with both flux3 marks plus double and single blocks
// give flux3, because that row is asked before the flux one.
std::optional<QString> TensorSignature::architecture() const {
    const auto has = [this](Mark mark) { return m_seen[mark]; };
    if (has(kEmbInImage) && has(kTxtModeBlocksQ)) return QStringLiteral("flux3");
    if (has(kDoubleStreamModulationImg)) {
        return has(kSingleBlocks47) ? QStringLiteral("flux2") : QStringLiteral("flux2_klein");
    }
    if (has(kDoubleBlocks) && has(kSingleBlocks)) {
        return has(kDistilledGuidance) ? QStringLiteral("chroma") : QStringLiteral("flux");
    }
    if (has(kJointBlocks)) return QStringLiteral("sd3");
    if (has(kImgMlpGate) && has(kTxtIn)) return QStringLiteral("qwen_image21");
    if (has(kTxtNorm) && has(kImgIn) && has(kTransformerBlocks)) return QStringLiteral("qwen_image");
    if (has(kConditionerEmbedders1)) return QStringLiteral("sdxl");
    if (has(kLabelEmb)) return QStringLiteral("sdxl");
    if (has(kCondStageModelModel)) return QStringLiteral("sd2");
    if (has(kCondStageModel)) return QStringLiteral("sd1");
    if (has(kInputBlocks)) return QStringLiteral("sd1");
    return std::nullopt;
}

std::optional<QString> imageArchitectureFromTensors(const QStringList& names) {
    TensorSignature signature;
    for (const QString& name : names) signature.add(name);
    return signature.architecture();
}

std::optional<QString> safetensorsHeaderArchitecture(QByteArrayView header) {
    // Malformed UTF-8 is replaced, not refused; the copy is made only when needed.
    QByteArray repaired;
    // The JSON parser fails on invalid UTF-8, which would cost the whole header. The repaired
    // bytes live outside this block because header points into them until the parse ends.
    if (!header.isValidUtf8()) {
        repaired = QString::fromUtf8(header).toUtf8();
        header = repaired;
    }
    TensorSignature signature;
    TopLevelKeys sax(&signature);
    const char* begin = header.data();
    // The parse is strict: blanks after the object pass, other trailing text fails. Marks set
    // before an error are dropped with the signature.
    const bool ok = nlohmann::json::sax_parse(begin, begin + header.size(), &sax);
    if (!ok || !sax.isObject()) return std::nullopt;
    return signature.architecture();
}

std::optional<QString> safetensorsImageArchitectureOfBytes(QByteArrayView file) {
    const auto length = headerLength(file.first(std::min<qsizetype>(file.size(), 8)));
    // Once a length exists the size is at least 8, so the subtraction cannot go negative and the
    // slice below stays within the file.
    if (!length || file.size() - 8 < *length) return std::nullopt;
    return safetensorsHeaderArchitecture(file.sliced(8, *length));
}

std::optional<QString> safetensorsImageArchitectureNow(const QString& path) {
    try {
        ModelFile file(path);
        const auto length = headerLength(file.read(8));
        // A file too short for its declared header is refused before the allocation.
        if (!length || file.length() - 8 < *length) return std::nullopt;
        std::string header(static_cast<size_t>(*length), '\0');
        if (file.read(header.data(), *length) < *length) return std::nullopt;
        return safetensorsHeaderArchitecture(QByteArrayView(header.data(), *length));
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> safetensorsImageArchitecture(QString path) {
    return onWorker([path = std::move(path)] { return safetensorsImageArchitectureNow(path); });
}

}  // namespace vorblen
