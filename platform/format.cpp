#include "format.h"

#include <cmath>
#include <cstdio>

namespace nimbo {

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

}  // namespace nimbo
