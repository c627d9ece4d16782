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

// Fields of a line split at each separator, blanks around them trimmed.
std::vector<std::string_view> SplitAt(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = line.find(separator, from);
    out.push_back(Trimmed(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// Fields of a line split at runs of blanks.
std::vector<std::string_view> BlankFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The line of text that starts at from, moving from past it and counting
// it in number; false at the end of the text.
bool NextLine(std::string_view text, size_t& from, int& number, std::string_view& line) {
  if (from >= text.size()) return false;
  size_t end = text.find('\n', from);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(from, end - from);
  from = end + 1;
  ++number;
  return true;
}

// Fields of a table line: split at a comma when it has one, else at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  return line.find(',') != std::string_view::npos ? SplitAt(line, ',') : BlankFields(line);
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
  std::string_view line;
  while (NextLine(text, from, number, line)) {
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

// Whether a header field is the column name word (any case).
bool SameWord(std::string_view field, std::string_view word) {
  if (field.size() != word.size()) return false;
  for (size_t i = 0; i < field.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(field[i])) != word[i]) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#RRGGBB", as a dseg.tsv writes a colour.
std::optional<std::array<uint8_t, 3>> HexColour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<uint8_t, 3> rgb{};
  for (int ch = 0; ch < 3; ++ch) {
    const int hi = HexDigit(text[1 + 2 * ch]), lo = HexDigit(text[2 + 2 * ch]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[ch] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return rgb;
}

// The names of a dseg.tsv or a lookup table (see ReadLabelNames).
std::map<int64_t, LabelName> ParseNames(std::string_view text) {
  static constexpr size_t kNone = std::string_view::npos;
  std::map<int64_t, LabelName> names;
  std::map<int64_t, int> seen;  // the line of each index
  auto index_of = [&](int line, std::string_view index) {  // a fresh index
    const std::optional<int64_t> v = WholeNumber(index);
    if (!v) throw Error(LineError(line, "index " + Quoted(index) + " is not a whole number"));
    const auto [at, fresh] = seen.emplace(*v, line);
    if (!fresh)
      throw Error(LineError(line, "index " + std::to_string(*v) + " is named twice (first on line " +
                                      std::to_string(at->second) + ")"));
    return *v;
  };
  // The columns of a dseg.tsv, from its header; kNone for a lookup table.
  size_t index_column = kNone, name_column = kNone, colour_column = kNone, columns = 0;
  bool first = true;
  int number = 0;
  size_t from = 0;
  std::string_view line;
  while (NextLine(text, from, number, line)) {
    if (Trimmed(line).empty()) continue;
    if (first) {
      first = false;
      if (line.find('\t') != std::string_view::npos) {
        const std::vector<std::string_view> header = SplitAt(line, '\t');
        for (size_t i = header.size(); i-- > 0;) {  // the first of a name given twice
          if (SameWord(header[i], "index")) index_column = i;
          if (SameWord(header[i], "name")) name_column = i;
          if (SameWord(header[i], "color")) colour_column = i;
        }
        if (index_column != kNone) {
          if (name_column == kNone) throw Error(LineError(number, "the header names no \"name\" column"));
          columns = header.size();
          continue;
        }
      }
    }
    if (index_column != kNone) {  // a row of a dseg.tsv
      const std::vector<std::string_view> fields = SplitAt(line, '\t');
      if (fields.size() != columns)
        throw Error(LineError(number, Quoted(Trimmed(line)) + " has " + std::to_string(fields.size()) +
                                          " fields, the header " + std::to_string(columns)));
      LabelName& entry = names[index_of(number, fields[index_column])];
      if (colour_column != kNone) {
        const std::string_view c = fields[colour_column];
        if (!c.empty() && c != "n/a" && !(entry.colour = HexColour(c)))
          throw Error(LineError(number, "colour " + Quoted(c) + " is not #RRGGBB"));
      }
      std::string_view name = fields[name_column];
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      entry.name = name;
      continue;
    }
    const size_t hash = line.find('#');  // a lookup table line
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trimmed(line);
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = BlankFields(line);
    if (fields.size() != 2 && fields.size() != 5 && fields.size() != 6)
      throw Error(LineError(number, Quoted(line) + " is not \"index name [R G B [A]]\""));
    LabelName& entry = names[index_of(number, fields[0])];
    entry.name = fields[1];
    for (size_t i = 2; i < fields.size(); ++i) {
      const std::optional<int64_t> v = WholeNumber(fields[i]);
      if (!v || *v < 0 || *v > 255)
        throw Error(LineError(number, "colour value " + Quoted(fields[i]) + " is not a whole number 0 to 255"));
      if (i < 5) {  // A, the fourth, is not used
        if (!entry.colour) entry.colour.emplace();
        (*entry.colour)[i - 2] = static_cast<uint8_t>(*v);
      }
    }
  }
  return names;
}

// The whole text of a file.
std::string ReadText(const std::string& path) {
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
  return text;
}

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
  return ParseLabelTable(path, ReadText(path), EndsWithJson(path));
}

std::map<int64_t, LabelName> ParseLabelNames(const std::string& path, std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    return ParseNames(text);
  } catch (const Error& e) {
    throw FileError(path, e.what());
  }
}

std::map<int64_t, LabelName> ReadLabelNames(const std::string& path) {
  return ParseLabelNames(path, ReadText(path));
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
