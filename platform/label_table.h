// Tables that map labels to labels, as a study keeps them: a text table of
// "from to" pairs, or a JSON object {"from": to, ...}.
//
// Text: one pair a line, the two whole numbers separated by a tab, a comma
// or spaces; "#" starts a comment; blank lines are skipped; a first line
// that is not two whole numbers is a header and skipped; any later line
// that is not two whole numbers is an error. A byte order mark and Windows
// line ends are allowed. JSON (a name ending in .json): one object whose
// names are whole numbers and whose values are whole numbers. In both, the
// same "from" twice is an error.
#pragma once

#include <cstdint>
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
// sign ("-12"), or a decimal number whose value is whole and exact in a
// double ("3.0", "1e3"). Nothing else: no blanks, "nan", "inf", hex, or
// values beyond the 64-bit integers.
std::optional<int64_t> WholeNumber(std::string_view text);

// The pairs of the table at path, in file order; JSON when the name ends in
// ".json" (any case). Throws Error "<path>: <reason>", with "line N: " for a
// fault of one line: a file that cannot be read, a line that is not a pair,
// a "from" given twice, malformed JSON.
std::vector<LabelPair> ReadLabelTable(const std::string& path);

// The same for a table's text; path only names it in messages.
std::vector<LabelPair> ParseLabelTable(const std::string& path, std::string_view text, bool json);

// The labels of a list "L,L,..." (whole numbers separated by commas, blanks
// around them allowed). Throws Error("\"<item>\" is not a whole number")
// naming the first item that is not, or "no labels" for an empty list.
std::vector<int64_t> ParseLabelList(std::string_view text);

}  // namespace nimbo
