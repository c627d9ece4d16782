// Numbers and text as the tools print them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbo {

// A double in the default notation: six significant digits, fixed between
// 1e-4 and 1e6, else exponent notation; nan (never "-nan"), inf, -inf.
std::string FormatDouble(double value);

// The value FormatDouble prints, read back: value rounded to six significant
// digits. Rules that compare a measured size with a printed cut point use it,
// so that what the user sees decides. NaN and infinities pass through.
double AsPrinted(double value);

// The length of the well-formed UTF-8 character at text[at] (1 to 4), or 0
// when the bytes there are not one (a stray continuation byte, a sequence
// cut short, an overlong form, a surrogate, a code point above U+10FFFF).
size_t Utf8CharLength(std::string_view text, size_t at);

// Whether the character of that many bytes at text[at] is a control
// character (U+0000..U+001F, U+007F, U+0080..U+009F), which a terminal acts
// on rather than shows.
bool IsControlChar(std::string_view text, size_t at, size_t length);

// text as a terminal may be given it: every byte of a control character or
// of a byte sequence that is not UTF-8 is shown as \xNN, so that a file name
// or a header field can neither move the cursor nor forge a line. Other
// characters, backslashes included, are kept.
std::string ForDisplay(std::string_view text);

}  // namespace nimbo
