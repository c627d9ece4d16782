/*
 * Prints doubles through fixed stack buffers and makes text fit for a terminal. ForDisplay walks
 * its input character by character: Utf8CharLength validates and measures each one, IsControlChar
 * judges those that are well formed, and the outcome decides between copying and escaping.
 */
#include "format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nimbo {

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

}  // namespace nimbo

namespace nimbo {

// Six digits match the default precision of FormatDouble's %g, so both agree: 1234567 prints as
// 1.23457e+06 and reads back as 1234570.
double AsPrinted(double value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return std::strtod(buf, nullptr);
}

}  // namespace nimbo

namespace nimbo {

size_t Utf8CharLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead == 0xE0) n = 3, lo = 0xA0;                  // no overlong forms
  else if (lead == 0xED) n = 3, hi = 0x9F;                  // no surrogates
  else if (lead >= 0xE1 && lead <= 0xEF) n = 3;
  else if (lead == 0xF0) n = 4, lo = 0x90;                  // no overlong forms
  else if (lead >= 0xF1 && lead <= 0xF3) n = 4;
  else if (lead == 0xF4) n = 4, hi = 0x8F;                  // up to U+10FFFF
  else return 0;
  // Subtracting cannot wrap while at is inside text; this must come before the reads of later
  // bytes.
  if (text.size() - at < n) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return n;
}

bool IsControlChar(std::string_view text, size_t at, size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead < 0x20 || lead == 0x7F;
  // C2 9F is U+009F, a control character; C2 A0 is U+00A0 and passes.
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

std::string ForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t n = Utf8CharLength(text, at);
    if (n == 0 || IsControlChar(text, at, n)) {
      // A malformed byte is escaped alone and scanning resumes right after it: C3 41 becomes \xc3
      // followed by A.
      for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[at + i]));
        out += esc;
      }
      at += std::max<size_t>(n, 1);
      continue;
    }
    out.append(text, at, n);
    at += n;
  }
  return out;
}

}  // namespace nimbo
