/*
 * Formats doubles as six-digit text, and rounds them by printing and parsing in that same
 * precision.
 */
#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nimbo {

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  // The longest %g text, such as -1.23457e-308, needs 14 bytes with its NUL.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

}  // namespace nimbo

namespace nimbo {

double AsPrinted(double value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return std::strtod(buf, nullptr);
}

}  // namespace nimbo
