#include "provenance.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "format.h"

#ifndef NIMBO_VERSION
#define NIMBO_VERSION "0.0.0"
#endif

namespace nimbo {
namespace {

// Per thread: programs run one step, but a library caller (the Python
// package) runs steps on several threads at once.
std::string& Step() {
  thread_local std::string step;
  return step;
}

// Set while a StepScope holds the step: SetCurrentStep leaves it then.
bool& Held() {
  thread_local bool held = false;
  return held;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// s cut to at most n bytes without splitting a UTF-8 character.
std::string_view CutAt(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

void SetCurrentStep(const char* tool, int argc, char** argv) {
  if (Held()) return;
  std::string line = std::string("nimbo ") + NIMBO_VERSION + " " + ShellQuoted(tool);
  for (int i = 1; i < argc; ++i) line += " " + ShellQuoted(argv[i]);
  Step() = line;
}

const std::string& CurrentStep() { return Step(); }

StepScope::StepScope(std::string line) : saved_(std::move(Step())), saved_held_(Held()) {
  Step() = std::move(line);
  Held() = true;
}

StepScope::~StepScope() {
  Step() = std::move(saved_);
  Held() = saved_held_;
}

std::string ShellQuoted(std::string_view word) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), [&](char c) { return plain(c); })) return std::string(word);
  // Inside single quotes only the quote itself is special: close, escape, reopen.
  auto single_quoted = [](std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // Bytes that are not printable text: control characters (a line end
  // would split the step) and bytes that are not UTF-8.
  std::vector<bool> unprintable(word.size(), false);
  bool any = false;
  for (size_t at = 0; at < word.size();) {
    const size_t n = Utf8CharLength(word, at);
    const bool bad = n == 0 || IsControlChar(word, at, n);
    for (size_t i = at; i < at + std::max<size_t>(n, 1); ++i) unprintable[i] = bad;
    any = any || bad;
    at += std::max<size_t>(n, 1);
  }
  if (!any) return single_quoted(word);
  // POSIX quoting has no escapes, so such a word is made by printf from
  // octal escapes, which keeps the line printable and one line, and readable
  // by every POSIX shell. (Command substitution drops line ends at the very
  // end of a word.) A leading "-" is escaped too, lest printf take it for an
  // option.
  std::string format;
  for (size_t i = 0; i < word.size(); ++i) {
    const auto u = static_cast<unsigned char>(word[i]);
    if (unprintable[i] || (i == 0 && word[i] == '-')) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", u);
      format += esc;
    } else if (word[i] == '\\') {
      format += "\\\\";
    } else if (word[i] == '%') {
      format += "%%";
    } else {
      format += word[i];
    }
  }
  return "\"$(printf " + single_quoted(format) + ")\"";
}

void AppendCommentLines(std::string_view text, std::vector<std::string>& lines) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(from, end - from);
    from = end + 1;
    while (!raw.empty() && (raw.back() == '\0' || raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t'))
      raw.remove_suffix(1);
    if (raw.empty()) continue;
    std::string line(raw);
    for (char& c : line)
      if (IsControl(static_cast<unsigned char>(c))) c = '?';
    lines.push_back(std::move(line));
  }
}

std::vector<std::string> HistoryToWrite(const Provenance& provenance) {
  std::vector<std::string> all = provenance.history;
  if (!CurrentStep().empty()) all.push_back(CurrentStep());
  // The newest lines first, each with its line end, while they fit.
  std::vector<std::string> kept;
  size_t bytes = 0;
  for (auto it = all.rbegin(); it != all.rend() && kept.size() < kHistoryLines; ++it) {
    if (kept.empty()) {
      kept.emplace_back(CutAt(*it, kHistoryBytes - 1));
      bytes = kept.back().size() + 1;
      continue;
    }
    if (bytes + it->size() + 1 > kHistoryBytes) break;
    bytes += it->size() + 1;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::string DescripToWrite(std::string_view descrip) { return std::string(CutAt(descrip, kDescripBytes)); }

}  // namespace nimbo
