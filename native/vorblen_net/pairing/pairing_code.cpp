#include "vorblen_net/pairing/pairing_code.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vorblen::net {
namespace {

// Every White_Space character, plus a fixed set of punctuation. The en dash (U+2013) is
// deliberately not among them.
bool is_separator(UChar32 c) {
    if (c >= 0x0009 && c <= 0x000D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0x002C:
        case 0x002D:
        case 0x002E:
        case 0x005F:
        case 0x00B7:
        case 0x2014:
        case 0x3001:
        case 0x3002:
        case 0xFF0C:
        case 0xFF0D:
            return true;
        default:
            return false;
    }
}

void append_group(const icu::UnicodeString& text, int32_t start, int32_t end, std::string& out) {
    if (start == end) return;
    // Each group is lowered on its own: a group is a word, so a capital sigma that ends it takes
    // the final form whichever separator follows. Lowering the whole text would let "." and
    // U+00B7 (which Unicode treats as inside a word) change the sigma, and two ways of typing
    // one code would then differ. The root locale keeps Turkish dotless-i rules out.
    icu::UnicodeString group(text, start, end - start);
    group.toLower(icu::Locale::getRoot());
    if (!out.empty()) out.push_back('-');
    group.toUTF8String(out);
}

}  // namespace

std::string pairing_code_normalize(std::string_view code) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
    // White space at the ends is a separator like any other, so trimming needs no step of its own.
    std::string out;
    int32_t group_start = 0;
    int32_t i = 0;
    while (i < text.length()) {
        const UChar32 c = text.char32At(i);
        const int32_t next = text.moveIndex32(i, 1);
        if (is_separator(c)) {
            append_group(text, group_start, i, out);
            group_start = next;
        }
        i = next;
    }
    append_group(text, group_start, text.length(), out);
    return out;
}

bool pairing_code_is_empty(std::string_view code) {
    return pairing_code_normalize(code).empty();
}

}  // namespace vorblen::net
