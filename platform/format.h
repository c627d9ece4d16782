// Numbers as the tools print them.
#pragma once

#include <string>

namespace nimbo {

// A double in the default notation: six significant digits, fixed between
// 1e-4 and 1e6, else exponent notation; nan (never "-nan"), inf, -inf.
std::string FormatDouble(double value);

}  // namespace nimbo
