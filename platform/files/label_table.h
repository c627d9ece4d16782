// Tables that map labels to labels, as a study keeps them: a text table of
// "from to" pairs, or a JSON object {"from": to, ...}; and tables that name
// labels, as datasets and atlases ship them.
//
// Text: one pair a line, the two whole numbers separated by a tab, a comma
// or spaces (a field in double quotes loses them); "#" starts a comment;
// blank lines are skipped; a first line with a field that is not
// number-like (a word, as in "from to" or "index name") is a header and
// skipped; any other line that is not two whole numbers is an error, the
// first line too ("1 10 5", "3 nan", "3 0x10"), and so is a first line that
// opens a JSON object. Number-like: digits with a sign, a point or an
// exponent, nan and inf, hex, and digits after a Unicode minus. A byte
// order mark and LF, CR LF or CR line ends are allowed. JSON (a name ending
// in .json): one object whose names are whole numbers and whose values are
// whole numbers. In both, the same "from" twice is an error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

struct LabelPair {
  int64_t from, to;
  int line;  // where the pair stands in its file, from 1
};

// The whole number text holds, all of it: decimal digits with an optional
// sign ("-12"), within the 64-bit integers; or a number with a point or an
// exponent ("3.0", "1e3") whose exact value is whole and within +-2^53,
// where a double holds every whole number ("9007199254740993.0" is not).
// Nothing else: no blanks, "nan", "inf", hex or Unicode minus.
std::optional<int64_t> WholeNumber(std::string_view text);

// The pairs of the table at path, in file order; JSON when the name ends in
// ".json" (any case). Throws Error "<path>: <reason>", with "line N: " for a
// fault of one line: a file that cannot be read, a line that is not a pair
// (with a hint where one helps: hex, a Unicode minus, a number beyond range,
// a line of a table of label names), a "from" given twice, malformed JSON.
std::vector<LabelPair> ReadLabelTable(const std::string& path);

// The same for a table's text; path only names it in messages.
std::vector<LabelPair> ParseLabelTable(const std::string& path, std::string_view text, bool json);

// The labels of a list "L,L,..." (whole numbers separated by commas, blanks
// around them allowed). Throws Error("\"<item>\" is not a whole number")
// naming the first item that is not, or "no labels" for an empty list.
std::vector<int64_t> ParseLabelList(std::string_view text);

// The name of a label, and its colour when the table gives one.
struct LabelName {
  std::string name;  // as the table spells it; may be empty
  std::optional<std::array<uint8_t, 3>> colour;  // R, G, B
};

// The names of the table at path, by label index. Two forms are read:
//
// - a BIDS dseg.tsv: a header line of tab-separated column names, among
//   them "index" and "name" (any case, any position); a "color" column,
//   when present, holds "#RRGGBB" (empty or "n/a": no colour). Rows are
//   split at tabs and hold as many fields as the header; "#" is no comment
//   (colours start with it); a name in double quotes loses them.
// - a lookup table of lines "index name [R G B [A]]", split at blanks, with
//   R, G, B and A whole numbers 0 to 255 (A is not used); "#" starts a
//   comment. A first line of tab-separated fields naming an "index" column
//   makes the file a dseg.tsv.
//
// In both, blank lines are skipped, a byte order mark and LF, CR LF or CR
// line ends are allowed, and the same index twice is an error. Throws Error "<path>:
// <reason>", with "line N: " for a fault of one line: a file that cannot be
// read, an index that is not a whole number, a row of the wrong shape, a
// colour out of range.
std::map<int64_t, LabelName> ReadLabelNames(const std::string& path);

// The same for a table's text; path only names it in messages.
std::map<int64_t, LabelName> ParseLabelNames(const std::string& path, std::string_view text);

}  // namespace nimbo
