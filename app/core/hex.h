// Key bytes as lower-case hexadecimal text, the form in which keys are shown, stored and named in
// secret-store entries (a 32-byte key is 64 digits). No I/O; any thread.
#pragma once

#include <QString>
#include <QStringView>
#include <string>
#include <string_view>

namespace vorblen {

// Two lower-case digits per byte, no separator.
QString hexOf(std::string_view bytes);

// The bytes of successive pairs of digits (either case); a last single digit is ignored. A pair
// that is not hexadecimal fails with FormatError. No other checks.
std::string bytesOfHex(QStringView text);

}  // namespace vorblen
