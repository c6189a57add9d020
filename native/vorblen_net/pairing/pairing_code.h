// The canonical form of a pairing code: what a person typed, reduced to the text that becomes
// the SPAKE2 password, so that case and the choice of separators do not matter. Pure and
// thread-safe.
//
// Not guaranteed: Unicode normalisation (composed and decomposed accents stay different codes),
// and ill-formed UTF-8, whose bytes each become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vorblen::net {

// Groups split at separators (white space, , - . _ and a few others), each group lower-cased
// with the default full mapping, empty groups dropped, the rest joined with "-". Never fails;
// the result may be empty.
std::string pairing_code_normalize(std::string_view code);

// True when nothing is left of the code once normalised. Such a code would be an empty password
// that anyone could pair with: whoever opens a pairing window must refuse it.
bool pairing_code_is_empty(std::string_view code);

}  // namespace vorblen::net
