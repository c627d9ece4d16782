// Numbers as the tools print them.
#pragma once

#include <string>

namespace nimbo {

// A double in the default notation: six significant digits, fixed between
// 1e-4 and 1e6, else exponent notation; nan (never "-nan"), inf, -inf.
std::string FormatDouble(double value);

// The value FormatDouble prints, read back: value rounded to six significant
// digits. Rules that compare a measured size with a printed cut point use it,
// so that what the user sees decides. NaN and infinities pass through.
double AsPrinted(double value);

}  // namespace nimbo
