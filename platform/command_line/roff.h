// Text as roff shows it, for the man pages the driver and the tools print:
// backslashes escaped, hyphens kept as hyphens, and no line taken for a
// request (a leading dot or quote).
#pragma once

#include <string>

namespace nimbo {

inline std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

}  // namespace nimbo
