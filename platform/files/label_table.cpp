#include "label_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A line's text for a message: quoted, cut to about 60 bytes (never inside
// a UTF-8 character), a tab shown as \t so that a reader sees where fields
// split, other control bytes as '?'.
std::string Quoted(std::string_view s) {
  size_t cut = std::min<size_t>(s.size(), 60);
  while (cut < s.size() && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  for (char c : s.substr(0, cut)) {
    if (c == '\t') out += "\\t";
    else out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  return "\"" + out + (cut < s.size() ? "...\"" : "\"");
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
// it in number; false at the end of the text. A line ends at LF, CR LF or
// a lone CR (as spreadsheets on old Macs save text).
bool NextLine(std::string_view text, size_t& from, int& number, std::string_view& line) {
  if (from >= text.size()) return false;
  size_t end = text.find_first_of("\r\n", from);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(from, end - from);
  from = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  ++number;
  return true;
}

// Fields of a table line: split at a comma when it has one, else at blanks;
// a field in double quotes (as CSV writers quote) loses them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields = line.find(',') != std::string_view::npos ? SplitAt(line, ',') : BlankFields(line);
  for (std::string_view& f : fields)
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
  return fields;
}

// What a field of a table holds, as far as a label goes. Number-like
// fields are those a reader could take for a number: they make a first
// line data rather than a header, and some earn a hint in the message.
enum class Reading {
  kWhole,         // a label (WholeNumber has its value)
  kWord,          // not number-like: a header's or a name's field
  kNumber,        // number-like but no label: 2.5, nan, inf, 1e400
  kHex,           // 0x10
  kUnicodeMinus,  // a minus sign from a word processor, U+2212 or U+2013
  kBeyond,        // plain digits beyond the 64-bit integers
  kInexact,       // a point or an exponent, whole but beyond 2^53
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal form at the start of text: digits with at most one point,
// at least one digit, then an optional exponent; its length, or 0.
size_t DecimalLength(std::string_view text) {
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) ++digits;
    else if (text[i] == '.' && !point) point = true;
    else break;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t start = j;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j > start) i = j;
  }
  return i;
}

// Whether field is word, a word in small letters, in any case.
bool SameWord(std::string_view field, std::string_view word) {
  if (field.size() != word.size()) return false;
  for (size_t i = 0; i < field.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(field[i])) != word[i]) return false;
  return true;
}

// What a field holds (see Reading).
Reading Read(std::string_view field) {
  if (WholeNumber(field)) return Reading::kWhole;
  std::string_view rest = field;
  bool unicode_minus = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    rest.remove_prefix(1);
  } else if (rest.substr(0, 3) == "\xE2\x88\x92" || rest.substr(0, 3) == "\xE2\x80\x93") {
    rest.remove_prefix(3);
    unicode_minus = true;
  }
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X') &&
      std::all_of(rest.begin() + 2, rest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '.'; }))
    return Reading::kHex;
  for (std::string_view word : {"nan", "inf", "infinity"})
    if (SameWord(rest, word)) return Reading::kNumber;
  if (rest.empty() || DecimalLength(rest) != rest.size()) return Reading::kWord;
  if (unicode_minus) return Reading::kUnicodeMinus;
  if (rest.find_first_of(".eE") == std::string_view::npos) return Reading::kBeyond;  // digits alone, too many
  // Whole beyond 2^53 as WholeNumber reads it, or no whole number at all.
  const std::string copy(field);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d) || d != std::trunc(d)) return Reading::kNumber;
  return std::fabs(d) < 9223372036854775808.0 ? Reading::kInexact : Reading::kBeyond;
}

// Why a number-like field is no label, when its reader may not see it; ""
// for any other field.
std::string WhyNotANumber(std::string_view f) {
  switch (Read(f)) {
    case Reading::kHex: return Quoted(f) + " is hexadecimal; write labels in decimal";
    case Reading::kUnicodeMinus: return Quoted(f) + " has a Unicode minus; write -" + std::string(f.substr(3));
    case Reading::kBeyond: return Quoted(f) + " is beyond the 64-bit integers";
    case Reading::kInexact:
      return Quoted(f) + " has a point or an exponent and lies beyond 2^53, where doubles skip whole numbers; "
                         "write it as digits alone";
    default: return "";
  }
}

// Why a line is not a pair, beyond "not two whole numbers", when a reader
// may not see it: a number the table cannot take as written, or a line of a
// table of names. Empty when there is nothing to add.
std::string WhyNotAPair(const std::vector<std::string_view>& fields) {
  auto name_like = [](std::string_view f) {  // a word that starts with a letter
    return !f.empty() && (std::isalpha(static_cast<unsigned char>(f[0])) || static_cast<unsigned char>(f[0]) >= 0x80) &&
           Read(f) == Reading::kWord;
  };
  if (fields.size() >= 2 && Read(fields[0]) == Reading::kWhole && name_like(fields[1]))
    return "it looks like a table of label names; names belong in the label_names setting or snapshot -names, "
           "and -map takes \"from to\" pairs";
  for (std::string_view f : fields)
    if (std::string why = WhyNotANumber(f); !why.empty()) return why;
  return "";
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
    if (first) {
      first = false;
      // A JSON table read as text would be one header line, or fail on
      // its second line with no word of why.
      if (line.front() == '{')
        throw Error(LineError(number, Quoted(line) + " is a JSON object; a JSON table's name must end in .json"));
      if (line.front() == '[')
        throw Error(LineError(number, Quoted(line) + " is JSON; a JSON table is one object {\"from\": to, ...} in a "
                                                     "file whose name ends in .json"));
      // A header names its columns: a word among its fields. A line of
      // numbers that is no pair is a fault, as it would be on any line.
      if (!pair && std::any_of(fields.begin(), fields.end(),
                               [](std::string_view f) { return !f.empty() && Read(f) == Reading::kWord; }))
        continue;
    }
    if (!pair) {
      const std::string why = WhyNotAPair(fields);
      throw Error(LineError(number, Quoted(line) + " is not two whole numbers" + (why.empty() ? "" : ": " + why)));
    }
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
        if (!from) Fail("\"" + key + "\" is not a whole number" + Hint(key), line);
        Space();
        if (!Take(':')) Fail("expected ':' after \"" + key + "\"");
        Space();
        const int value_line = line_;
        const std::string_view value = Number();
        const std::optional<int64_t> to = WholeNumber(value);
        if (!to) Fail("the value of \"" + key + "\" is not a whole number" + Hint(value), value_line);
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
  static std::string Hint(std::string_view field) {
    const std::string why = WhyNotANumber(field);
    return why.empty() ? "" : ": " + why;
  }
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
  if (fd < 0) {
    const int err = errno;
    throw FileError(path, std::strerror(err), err);
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    throw FileError(path, "is a directory", EISDIR);
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      close(fd);
      throw FileError(path, std::strerror(err), err);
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
  // A decimal form ("3.0", "1e3"), read exactly: its value must be whole and
  // within +-2^53, where a double holds every whole number, so that the
  // table means the same to a reader that goes through doubles.
  std::string_view rest = text;
  const bool negative = rest.front() == '-';
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty() || DecimalLength(rest) != rest.size()) return std::nullopt;
  std::string significant;  // the digits, scaled by 10^scale
  int64_t scale = 0;
  bool point = false;
  size_t i = 0;
  for (; i < rest.size() && rest[i] != 'e' && rest[i] != 'E'; ++i) {
    if (rest[i] == '.') {
      point = true;
      continue;
    }
    significant += rest[i];
    if (point) --scale;
  }
  if (i < rest.size()) {  // the exponent, held short of overflow
    const bool down = rest[i + 1] == '-';
    i += rest[i + 1] == '+' || rest[i + 1] == '-' ? 2 : 1;
    int64_t e = 0;
    for (; i < rest.size(); ++i) e = std::min<int64_t>(e * 10 + (rest[i] - '0'), 1000000000);
    scale += down ? -e : e;
  }
  significant.erase(0, std::min(significant.size(), significant.find_first_not_of('0')));
  if (significant.empty()) return 0;
  while (significant.back() == '0') significant.pop_back(), ++scale;
  if (scale < 0) return std::nullopt;  // a fraction
  if (static_cast<int64_t>(significant.size()) + scale > 16) return std::nullopt;  // 2^53 has 16 digits
  uint64_t u = 0;
  for (char c : significant) u = u * 10 + static_cast<uint64_t>(c - '0');
  for (int64_t k = 0; k < scale; ++k) u *= 10;
  if (u > (uint64_t{1} << 53)) return std::nullopt;
  return negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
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
