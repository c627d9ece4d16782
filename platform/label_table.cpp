#include "label_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "error.h"

namespace nimbo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A line's text for a message: quoted, cut to 60 bytes.
std::string Quoted(std::string_view s) {
  std::string out(s.substr(0, 60));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return "\"" + out + (s.size() > 60 ? "...\"" : "\"");
}

std::string LineError(int line, const std::string& reason) { return "line " + std::to_string(line) + ": " + reason; }

// Fields of a table line: split at a comma when it has one, else at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  if (line.find(',') != std::string_view::npos) {
    size_t from = 0;
    for (;;) {
      const size_t comma = line.find(',', from);
      out.push_back(Trimmed(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    return out;
  }
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Adds a pair, refusing a "from" given before.
void Add(std::vector<LabelPair>& pairs, std::map<int64_t, int>& seen, LabelPair pair) {
  const auto [at, fresh] = seen.emplace(pair.from, pair.line);
  if (!fresh)
    throw Error(LineError(pair.line, "label " + std::to_string(pair.from) + " is mapped twice (first on line " +
                                         std::to_string(at->second) + ")"));
  pairs.push_back(pair);
}

std::vector<LabelPair> ParseText(std::string_view text) {
  std::vector<LabelPair> pairs;
  std::map<int64_t, int> seen;
  bool first = true;
  int number = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trimmed(line);
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = Fields(line);
    std::optional<int64_t> a, b;
    if (fields.size() == 2) a = WholeNumber(fields[0]), b = WholeNumber(fields[1]);
    const bool pair = a && b;
    if (!pair && first) {  // a header
      first = false;
      continue;
    }
    first = false;
    if (!pair) throw Error(LineError(number, Quoted(line) + " is not two whole numbers"));
    Add(pairs, seen, {*a, *b, number});
  }
  return pairs;
}

// A small reader for one JSON object of numbers; each fault names its line.
class JsonTable {
 public:
  explicit JsonTable(std::string_view text) : s_(text) {}

  std::vector<LabelPair> Parse() {
    std::vector<LabelPair> pairs;
    std::map<int64_t, int> seen;
    Space();
    if (!Take('{')) Fail("the table is not a JSON object {\"from\": to, ...}");
    Space();
    if (!Take('}')) {
      for (;;) {
        Space();
        const int line = line_;
        if (Peek() != '"') Fail("expected a label in double quotes");
        const std::string key = String();
        const std::optional<int64_t> from = WholeNumber(key);
        if (!from) Fail("\"" + key + "\" is not a whole number", line);
        Space();
        if (!Take(':')) Fail("expected ':' after \"" + key + "\"");
        Space();
        const int value_line = line_;
        const std::string_view value = Number();
        const std::optional<int64_t> to = WholeNumber(value);
        if (!to) Fail("the value of \"" + key + "\" is not a whole number", value_line);
        Add(pairs, seen, {*from, *to, line});
        Space();
        if (Take(',')) continue;
        if (Take('}')) break;
        Fail("expected ',' or '}'");
      }
    }
    Space();
    if (at_ < s_.size()) Fail("text after the object");
    return pairs;
  }

 private:
  [[noreturn]] void Fail(const std::string& reason, int line = 0) {
    throw Error(LineError(line ? line : line_, reason));
  }
  char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool Take(char c) {
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) {
      if (s_[at_] == '\n') ++line_;
      ++at_;
    }
  }
  // A JSON string at the cursor (escapes decoded; \u only as far as ASCII,
  // which is all a number needs).
  std::string String() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_ >= s_.size() || s_[at_] == '\n') Fail("unterminated string");
      const char c = s_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) Fail("unterminated string");
      const char e = s_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (at_ + 4 > s_.size() ||
              std::from_chars(s_.data() + at_, s_.data() + at_ + 4, code, 16).ptr != s_.data() + at_ + 4)
            Fail("bad \\u escape");
          at_ += 4;
          out += code < 0x80 ? static_cast<char>(code) : '?';
          break;
        }
        default: Fail(std::string("bad escape \\") + e);
      }
    }
  }
  // The text of a JSON number (or of whatever stands in its place, up to
  // the next separator, for the message).
  std::string_view Number() {
    const size_t start = at_;
    if (Peek() == '"') {
      const std::string quoted = String();
      Fail("the value \"" + quoted + "\" is a string, not a number");
    }
    while (at_ < s_.size() && s_[at_] != ',' && s_[at_] != '}' && s_[at_] != '\n' && !IsBlank(s_[at_])) ++at_;
    if (at_ == start) Fail("expected a number");
    return s_.substr(start, at_ - start);
  }

  std::string_view s_;
  size_t at_ = 0;
  int line_ = 1;
};

bool EndsWithJson(const std::string& path) {
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".json";
}

}  // namespace

std::optional<int64_t> WholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars reads a minus sign but no plus sign.
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.data() != text.data()))
    return std::nullopt;
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (ec == std::errc() && ptr == end) return v;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  // A decimal form ("3.0", "1e3"): only digits, one sign, a point and an
  // exponent, so that strtod reads no "nan", "inf" or hex.
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
      return std::nullopt;
  const std::string copy(text);
  char* stop = nullptr;
  const double d = std::strtod(copy.c_str(), &stop);
  if (stop != copy.c_str() + copy.size() || !std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  if (std::fabs(d) > 9007199254740992.0) return std::nullopt;  // 2^53: beyond, a double is not exact
  return static_cast<int64_t>(d);
}

std::vector<LabelPair> ParseLabelTable(const std::string& path, std::string_view text, bool json) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    return json ? JsonTable(text).Parse() : ParseText(text);
  } catch (const Error& e) {
    throw FileError(path, e.what());
  }
}

std::vector<LabelPair> ReadLabelTable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    throw FileError(path, "is a directory");
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      close(fd);
      throw FileError(path, std::strerror(err));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ParseLabelTable(path, text, EndsWithJson(path));
}

std::vector<int64_t> ParseLabelList(std::string_view text) {
  std::vector<int64_t> out;
  if (Trimmed(text).empty()) throw Error("no labels");
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string_view item =
        Trimmed(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    const std::optional<int64_t> v = WholeNumber(item);
    if (!v) throw Error("\"" + std::string(item) + "\" is not a whole number");
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace nimbo
