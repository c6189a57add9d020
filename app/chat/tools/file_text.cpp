/*
 * Turns the bytes of a file into a QString, with the lower-cased extension of the path choosing
 * the reader. readFileText and readFileTextOnWorker first split off PDFs and pass the rest to
 * extractFileText, the one on a worker, the other in the calling thread. Known text kinds go
 * through decodeText, which tries several encodings, and unknown kinds through the stricter
 * sniffText; notebooks are parsed as JSON and rendered. Failure travels as nullopt, which callers
 * must keep apart from an empty string. The state that outlives a call is the iconv handle of each
 * thread in strictGbk, reset before it is used again.
 */
#include "app/chat/tools/file_text.h"

#include <QStringDecoder>
#include <QStringList>
#include <algorithm>
#include <string>
#include <vector>

#include <iconv.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/html_text.h"
#include "app/chat/tools/office_text.h"
#include "app/chat/tools/pdf_text.h"
#include "app/core/async/worker_task.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

// Both probes share this window. A NUL at offset 8,191 refuses a file, one at offset 8,192 does
// not, and the bytes behind the window meet just the decoders.
constexpr qsizetype kBinaryProbeBytes = 8'192;

// The size test must come first, as it guards the indexing. The casts matter where char is signed:
// 0xEF would otherwise compare as -17.
bool hasUtf8Mark(QByteArrayView bytes) {
    return bytes.size() >= 3 && uchar(bytes[0]) == 0xEF && uchar(bytes[1]) == 0xBB && uchar(bytes[2]) == 0xBF;
}

std::optional<QString> strictUtf8(QByteArrayView bytes) {
    // A second mark stays in the text: only the one we skipped is not.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder converts when its result is assigned to the QString, so hasError has a meaning
    // only after this line.
    QString text = decoder(bytes);
    // On an error the text already holds replacement characters; dropping it lets decodeText try
    // GBK. Empty input has no error and gives an empty text.
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString lenientUtf8(QByteArrayView bytes) {
    // Same flags as strictUtf8, but the error state is not asked for: malformed bytes stay visible
    // as U+FFFD, so this decoder has no failing result.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder(bytes);
}

// GBK with a decoder that refuses malformed input; one per thread, made on first use.
std::optional<QString> strictGbk(QByteArrayView bytes) {
    struct Decoder {
        iconv_t handle = iconv_open("UTF-8", "GBK");
        ~Decoder() {
            if (handle != iconv_t(-1)) iconv_close(handle);
        }
    };
    // An iconv handle carries conversion state and must not be used by two threads at once. One
    // per thread avoids a lock, and the destructor closes it when the thread ends.
    thread_local Decoder decoder;
    // A failed iconv_open is not tried again in this thread: each later call returns none here,
    // and decodeText falls back to lenient UTF-8.
    if (decoder.handle == iconv_t(-1)) return std::nullopt;
    // Puts the handle back into its initial state, since an earlier call may have stopped in the
    // middle of malformed input.
    iconv(decoder.handle, nullptr, nullptr, nullptr, nullptr);
    // A two-byte GBK character needs at most three bytes in UTF-8, so twice the input is enough: 4
    // input bytes give at most 6 and get a buffer of 12.
    std::string out(std::size_t(bytes.size()) * 2 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = std::size_t(bytes.size());
    char* put = out.data();
    std::size_t outLeft = out.size();
    // -1 stands for malformed input, a character cut off at the end, or a full buffer. Each of
    // them refuses the whole text, so no half-converted result gets out.
    if (iconv(decoder.handle, &in, &inLeft, &put, &outLeft) == std::size_t(-1) || inLeft != 0) return std::nullopt;
    return QString::fromUtf8(out.data(), qsizetype(out.size() - outLeft));
}

// Expects at least two bytes, the mark, which decodeText has checked. An odd last byte is dropped:
// 7 bytes give (7 - 2) / 2 = 2 units. Surrogates are not checked.
QString utf16Text(QByteArrayView bytes, bool littleEndian) {
    QString text;
    const qsizetype units = (bytes.size() - 2) / 2;
    text.reserve(units);
    for (qsizetype i = 0; i < units; ++i) {
        const uchar first = uchar(bytes[2 + 2 * i]);
        const uchar second = uchar(bytes[3 + 2 * i]);
        // For FF FE 2D 4E the unit is 0x2D | 0x4E << 8 = 0x4E2D; after FE FF the same character is
        // stored as 4E 2D.
        text.append(QChar(littleEndian ? char16_t(first | (second << 8)) : char16_t((first << 8) | second)));
    }
    return text;
}

// --- notebooks ---------------------------------------------------------------------------------

struct WrongShape {};

// An object member that may be missing or null, else must be an object.
const Json* objectMember(const Json& object, const char* key) {
    const Json& value = jsonMember(object, key);
    if (value.is_null()) return nullptr;
    // Caught in notebookText, so one member of the wrong shape makes the whole notebook unreadable
    // instead of leaving a gap.
    if (!value.is_object()) throw WrongShape{};
    return &value;
}

std::optional<QString> textMember(const Json* object, const char* key) {
    return object ? jsonText(jsonMember(*object, key)) : std::nullopt;
}

// An array's texts joined with nothing between them, a text as it is, anything else empty.
QString joinedText(const Json& value) {
    if (value.is_string()) return jsonStringText(value);
    QString out;
    if (!value.is_array()) return out;
    for (const Json& element : value) {
        if (element.is_string()) out += jsonStringText(element);
    }
    return out;
}

// Cuts the end only, because leading spaces are indentation in code cells.
QString trimmedEnd(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    text.truncate(end);
    return text;
}

QString outputText(const Json& output) {
    // The first form present wins: "text", then "text/plain" inside "data", then "traceback". An
    // output with none of them, such as a lone image, gives an empty string, which renderNotebook
    // skips.
    const Json& text = jsonMember(output, "text");
    if (!text.is_null()) return joinedText(text);
    if (const Json* data = objectMember(output, "data")) {
        const Json& plain = jsonMember(*data, "text/plain");
        if (!plain.is_null()) return joinedText(plain);
    }
    const Json& traceback = jsonMember(output, "traceback");
    if (!traceback.is_array()) return {};
    QStringList lines;
    // A line that is not a string becomes an empty one, so the lines after it keep their place.
    for (const Json& line : traceback) lines.append(line.is_string() ? jsonStringText(line) : QString());
    return lines.join(u'\n');
}

QString renderNotebook(const Json& notebook) {
    const Json* metadata = objectMember(notebook, "metadata");
    const Json* kernelspec = metadata ? objectMember(*metadata, "kernelspec") : nullptr;
    const Json* languageInfo = metadata ? objectMember(*metadata, "language_info") : nullptr;
    // The kernel's language comes first, then the name in language_info; with neither, the code
    // fence opens without a language.
    const QString language =
        textMember(kernelspec, "language").value_or(textMember(languageInfo, "name").value_or(QString()));
    QString out;
    int number = 0;
    for (const Json& cell : jsonMember(notebook, "cells")) {
        if (!cell.is_object()) continue;
        // Counts object cells of unknown type too. With a markdown cell, an unknown one and a code
        // cell, the headings are [1] and [3], with a blank line for the second.
        ++number;
        const std::optional<QString> type = jsonText(jsonMember(cell, "cell_type"));
        const QString source = trimmedEnd(joinedText(jsonMember(cell, "source")));
        const QString heading = QLatin1Char('[') + QString::number(number) + QLatin1String("] ");
        if (type == QLatin1String("markdown") || type == QLatin1String("raw")) {
            out += heading + *type + u'\n' + source + u'\n';
        } else if (type == QLatin1String("code")) {
            out += heading + QLatin1String("code\n```") + language + u'\n' + source + QLatin1String("\n```\n");
            const Json& outputs = jsonMember(cell, "outputs");
            // A range-for over a JSON scalar would visit the scalar itself and over an object its
            // values, so such shapes are refused here. Null passes and loops zero times.
            if (!outputs.is_null() && !outputs.is_array()) throw WrongShape{};
            for (const Json& output : outputs) {
                if (!output.is_object()) continue;
                const QString text = trimmedEnd(outputText(output));
                if (!text.isEmpty()) out += QLatin1String("output:\n") + text + u'\n';
            }
        }
        out += u'\n';
    }
    return out.trimmed();
}

}  // namespace

QString unreadableKindName(UnreadableKind kind) {
    switch (kind) {
        case UnreadableKind::legacyOffice:
            return QStringLiteral("legacyOffice");
        case UnreadableKind::audio:
            return QStringLiteral("audio");
        case UnreadableKind::video:
            return QStringLiteral("video");
        case UnreadableKind::heic:
            return QStringLiteral("heic");
        case UnreadableKind::tooLarge:
            return QStringLiteral("tooLarge");
        case UnreadableKind::empty:
            return QStringLiteral("empty");
        case UnreadableKind::binary:
            return QStringLiteral("binary");
    }
    // Reached for a value outside the enumerators, which a cast can produce.
    return QStringLiteral("binary");
}

QString extensionOf(QStringView path) {
    // lastIndexOf gives -1 when nothing is found, so a path without separators starts at 0.
    // Cutting the directory first keeps "v1.2/readme" from yielding "2/readme".
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    const QStringView name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return (dot < 0 ? name : name.mid(dot + 1)).toString().toLower();
}

UnreadableKind unreadableKind(QStringView path) {
    const QString extension = extensionOf(path);
    if (extensionIn(kLegacyOfficeExtensions, extension)) return UnreadableKind::legacyOffice;
    if (extensionIn(kAudioExtensions, extension)) return UnreadableKind::audio;
    if (extensionIn(kVideoExtensions, extension)) return UnreadableKind::video;
    if (extension == QLatin1String("heic") || extension == QLatin1String("heif")) return UnreadableKind::heic;
    return UnreadableKind::binary;
}

std::optional<QString> decodeText(QByteArrayView bytes) {
    // The UTF-16 marks must be tested before the NUL probe, because plain ASCII in UTF-16 has a
    // zero in every unit and would be taken for binary.
    if (bytes.size() >= 2) {
        const uchar first = uchar(bytes[0]);
        const uchar second = uchar(bytes[1]);
        if (first == 0xFF && second == 0xFE) return utf16Text(bytes, true);
        if (first == 0xFE && second == 0xFF) return utf16Text(bytes, false);
    }
    const bool marked = hasUtf8Mark(bytes);
    const qsizetype start = marked ? 3 : 0;
    const QByteArrayView rest = bytes.sliced(start);
    // The mark counts towards the window: a marked file of 10,000 bytes has 8,192 - 3 = 8,189
    // bytes of the rest probed.
    if (rest.first(std::max<qsizetype>(0, std::min(bytes.size(), kBinaryProbeBytes) - start)).contains('\0')) {
        return std::nullopt;
    }
    // UTF-8 has to go before GBK, since much valid UTF-8 is also well-formed GBK: the six bytes E4
    // BD A0 E5 A5 BD are two characters in UTF-8 but would pass as three wrong ones in GBK.
    if (std::optional<QString> text = strictUtf8(rest)) return text;
    // A mark already declares UTF-8, so damaged marked text goes straight to the lenient decoder.
    if (!marked) {
        if (std::optional<QString> text = strictGbk(rest)) return text;
    }
    return lenientUtf8(rest);
}

std::optional<QString> sniffText(QByteArrayView bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    // Bytes from 0x80 up pass here and are left to strictUtf8. An escape byte, 0x1B, refuses the
    // file, although decodeText would accept it.
    for (const char byte : bytes.first(std::min(bytes.size(), kBinaryProbeBytes))) {
        const uchar c = uchar(byte);
        if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) return std::nullopt;
    }
    return strictUtf8(bytes.sliced(hasUtf8Mark(bytes) ? 3 : 0));
}

std::optional<QString> notebookText(QByteArrayView bytes) {
    try {
        // The lenient pass gives the parser well-formed UTF-8. With exceptions switched off, a
        // syntax error yields a discarded value, which the is_object test below turns into none.
        const Json notebook = Json::parse(lenientUtf8(bytes).toStdString(), nullptr, false);
        if (!notebook.is_object() || !jsonMember(notebook, "cells").is_array()) return std::nullopt;
        QString text = renderNotebook(notebook);
        if (text.isEmpty()) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> extractFileText(QStringView path, QByteArrayView bytes) {
    if (bytes.size() > kFileTextMaxBytes) return std::nullopt;
    const QString extension = extensionOf(path);
    if (extensionIn(kOfficeExtensions, extension)) return officeText(bytes);
    if (extensionIn(kNotebookExtensions, extension)) return notebookText(bytes);
    if (extensionIn(kTextExtensions, extension)) {
        std::optional<QString> text = decodeText(bytes);
        // Other markup, such as xml or svg, keeps its tags. The test of text comes first because a
        // refused file has nothing to convert.
        if (text && (extension == QLatin1String("html") || extension == QLatin1String("htm"))) {
            return htmlToText(*text);
        }
        return text;
    }
    // These kinds stop here instead of reaching sniffText, which would let them through if their
    // bytes happened to look like text.
    if (extensionIn(kLegacyOfficeExtensions, extension) || extensionIn(kAudioExtensions, extension) ||
        extensionIn(kVideoExtensions, extension) || extensionIn(kImageExtensions, extension) ||
        extensionIn(kPdfExtensions, extension) || extensionIn(kBinaryExtensions, extension)) {
        return std::nullopt;
    }
    return sniffText(bytes);
}

// Both parameters are taken by value, so the coroutine frame owns them across the suspension;
// references could dangle once the caller goes on.
QCoro::Task<std::optional<QString>> readFileText(QString path, QByteArray bytes) {
    if (bytes.size() > kFileTextMaxBytes) co_return std::nullopt;
    if (extensionIn(kPdfExtensions, extensionOf(path))) {
        auto extracting = extractPdfText(std::move(bytes));
        co_return co_await std::move(extracting);
    }
    auto reading =
        onWorker([path = std::move(path), bytes = std::move(bytes)] { return extractFileText(path, bytes); });
    co_return co_await std::move(reading);
}

std::optional<QString> readFileTextOnWorker(const QString& path, const QByteArray& bytes) {
    if (bytes.size() > kFileTextMaxBytes) return std::nullopt;
    if (extensionIn(kPdfExtensions, extensionOf(path))) return waitForPdfText(bytes);
    return extractFileText(path, bytes);
}

}  // namespace vorblen
