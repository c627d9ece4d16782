// Label tables: text with any of the separators, comments, a header and
// Windows line ends; JSON objects; tables of label names (dseg.tsv and
// lookup tables); and every fault named with its file and line.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "label_table.h"

namespace {

using nimbo::LabelPair;
using nimbo::ParseLabelTable;
using nimbo::WholeNumber;

// Drops the line numbers but keeps the table's order, so comparisons against the result also pin
// that pairs come back in the order they were written.
std::vector<std::pair<int64_t, int64_t>> Pairs(const std::vector<LabelPair>& table) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const LabelPair& p : table) out.emplace_back(p.from, p.to);
  return out;
}

// The message of the Error the parse throws, or "" when it parses.
std::string Fault(const std::string& text, bool json) {
  // Only nimbo::Error is caught; an exception of another type leaves the helper and fails the test
  // that called it.
  try {
    // The json flag selects the syntax, not the name: JSON cases run under "t.txt" too, which is
    // why their expected messages start with that name.
    ParseLabelTable("t.txt", text, json);
  } catch (const nimbo::Error& e) {
    return e.what();
  }
  return "";
}

TEST(WholeNumber, Forms) {
  // In want, std::nullopt stands for a text that must be refused.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The exponent is applied before the number is judged whole: 12.50e1 is 125 and passes, 1e-1 is
  // 0.1 and fails. The 2^53 limit applies to the resulting value, so 900719925474099.3e1, which is
  // 2^53 + 1, is refused although its written digits are smaller. A zero stays zero under a huge
  // exponent, so 0e999999999999 reads while 1e999999999999 does not. Blanks are not trimmed here;
  // callers have to strip them.
  const Case cases[] = {
      {"12", 12}, {"-3", -3}, {"+4", 4}, {"0", 0}, {"-0", 0}, {"3.0", 3}, {"1e3", 1000}, {"-2.000", -2},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"2.5", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt},
      {"+-4", std::nullopt}, {"++4", std::nullopt}, {"--4", std::nullopt}, {"1e400", std::nullopt},
      {"abc", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"1e17", std::nullopt},
      // A point or an exponent holds a number to +-2^53, where a double is
      // exact; plain digits are exact to the 64-bit limits.
      {"9007199254740992.0", int64_t{1} << 53}, {"-9007199254740992e0", -(int64_t{1} << 53)},
      {"9007199254740993.0", std::nullopt}, {"9007199254740993e0", std::nullopt},
      {"900719925474099.3e1", std::nullopt}, {"9007199254740993", 9007199254740993},
      {"1.5e1", 15}, {"12.50e1", 125}, {"0.0001e4", 1}, {"1e-1", std::nullopt}, {"0e999999999999", 0},
      {"1e999999999999", std::nullopt}, {"1.", 1}, {".5e1", 5}, {"\xE2\x88\x92" "5", std::nullopt},
  };
  // The text is printed in quotes so that the rows with a leading or trailing blank, and the empty
  // one, can be told apart in a failure.
  for (const Case& c : cases) EXPECT_EQ(WholeNumber(c.text), c.want) << '"' << c.text << '"';
}

TEST(WholeNumber, EveryFormOfRandomNumbers) {
  // The same whole number written as digits, with a point, or with its
  // digits moved by an exponent, reads the same within +-2^53; beyond, only
  // plain digits read (the others would differ in a reader through doubles).
  std::mt19937_64 random(7);
  // The generator's seed is fixed, so a failing number comes up again when the same build is
  // rerun.
  for (int k = 0; k < 20000; ++k) {
    // The length in bits is drawn first, 1 to 63, so small and large magnitudes both turn up
    // often. Drawing the value directly would put nearly all numbers beyond 2^53 and hardly test
    // the exact range.
    const int bits = 1 + static_cast<int>(random() % 63);  // v has up to 63 bits
    // The shift is 1 to 63, which stays defined for a 64-bit value and leaves the result below
    // 2^63, so neither the cast nor the change of sign can overflow. With bits = 3 the shift is 61
    // and leaves 0 to 7.
    const int64_t v = static_cast<int64_t>(random() >> (64 - bits)) * (random() % 2 ? 1 : -1);
    // Both ends count as exact: 2^53 itself must read in the forms with a point or exponent, 2^53
    // + 1 must not.
    const bool exact = v >= -(int64_t{1} << 53) && v <= (int64_t{1} << 53);
    const std::string digits = std::to_string(v);
    // The sign is split off so that the point below is placed by counting digits alone.
    const std::string sign = v < 0 ? "-" : "", magnitude = v < 0 ? digits.substr(1) : digits;
    // At most size - 1 digits move, so at least one stays in front of the point.
    const size_t shift = random() % magnitude.size();  // digits moved behind the point
    // For v = -1234 and shift = 2 this gives "-12.34e2". With shift = 0 it gives "-1234.e0", which
    // still has a point and an exponent and so still falls under the 2^53 limit.
    const std::string moved = sign + magnitude.substr(0, magnitude.size() - shift) + "." +
                              magnitude.substr(magnitude.size() - shift) + "e" + std::to_string(shift);
    EXPECT_EQ(WholeNumber(digits), v) << digits;
    EXPECT_EQ(WholeNumber(digits + ".000"), exact ? std::optional(v) : std::nullopt) << digits << ".000";
    EXPECT_EQ(WholeNumber(moved), exact ? std::optional(v) : std::nullopt) << moved;
    // The extra zero multiplies by ten and the exponent takes it back: 1234 becomes "12340e-1".
    // The written digits may pass 2^53 while the value does not, and such a number must still
    // read.
    EXPECT_EQ(WholeNumber(digits + "0e-1"), exact ? std::optional(v) : std::nullopt) << digits << "0e-1";
    if (v != 0) {
      // A parser going through doubles would round large halves to whole numbers, for example 2^53
      // + 0.5 to 2^53, and accept them; the fraction has to be seen in the text itself.
      EXPECT_EQ(WholeNumber(digits + ".5"), std::nullopt) << digits << ".5";
    }
  }
}

TEST(LabelTable, TextSeparatorsCommentsAndHeader) {
  // Separators and line ends change from line to line on purpose, and the last line has no line
  // end. The byte order mark stands before the #, so it must be removed before the first line can
  // be seen as a comment. The header comes after that comment, so "first line" means the first one
  // with content.
  const std::string text =
      "\xEF\xBB\xBF"  // a byte order mark, as spreadsheets write
      "# a study's labels\r\n"
      "old,new\r\n"
      "1\t10\r\n"
      "2,20   # left\r\n"
      "\r\n"
      "  3   30\n"
      "4 , 40\n"
      "-5 0\n"
      "6.0,-6";
  EXPECT_EQ(Pairs(ParseLabelTable("t.txt", text, false)),
            (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {-5, 0}, {6, -6}}));
  const auto table = ParseLabelTable("t.txt", text, false);
  EXPECT_EQ(table[0].line, 3);
  EXPECT_EQ(table[5].line, 9);
}

TEST(LabelTable, FirstLineOfNumbersIsAPair) {
  EXPECT_EQ(Pairs(ParseLabelTable("t.txt", "1 2\n3 4\n", false)),
            (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {3, 4}}));
  // A header alone and an empty text both give an empty table, not an error. An empty JSON text,
  // by contrast, is a fault.
  EXPECT_TRUE(ParseLabelTable("t.txt", "from to\n", false).empty());
  EXPECT_TRUE(ParseLabelTable("t.txt", "", false).empty());
}

TEST(LabelTable, HeadersAndLineEnds) {
  // A first line with a word in it is a header; tables with CR line ends
  // (old Mac spreadsheets) and quoted CSV fields read as the others.
  const std::vector<std::pair<int64_t, int64_t>> want{{1, 7}, {3, 9}};
  // In "# map\r1 7\r3 9\r" a lone CR has to end the comment, or the comment would swallow the
  // whole table.
  for (const char* text : {"old new\n1 7\n3 9\n", "source\ttarget\n1\t7\n3\t9", "index name\n1 7\n3 9\n",
                           "label,class\n1,7\n3,9\n", "\"from\",\"to\"\n\"1\",\"7\"\n3,\"9\"\n",
                           "1 7\r3 9\r", "from to\r1 7\r\r3 9", "1 7\r\n3 9\r\n", "# map\r1 7\r3 9\r"})
    EXPECT_EQ(Pairs(ParseLabelTable("t.txt", text, false)), want) << text;
  // Each lone CR ends a line, so the blank line between two of them is counted: comment 1, blank
  // 2, "1 7" on 3, "3 9" on 4.
  EXPECT_EQ(ParseLabelTable("t.txt", "# a\r\r1 7\r3 9\r", false)[1].line, 4);
}

TEST(LabelTable, FirstLineOfNumbersIsNeverAHeader) {
  // A first line made of numbers is a pair or an error, never skipped.
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"1 10 5\n2 20\n", "t.txt: line 1: \"1 10 5\" is not two whole numbers"},
      {"3 30.5\n", "t.txt: line 1: \"3 30.5\" is not two whole numbers"},
      {"3 nan\n", "t.txt: line 1: \"3 nan\" is not two whole numbers"},
      {"3,-Infinity\n", "t.txt: line 1: \"3,-Infinity\" is not two whole numbers"},
      {"3 0x10\n", "t.txt: line 1: \"3 0x10\" is not two whole numbers: \"0x10\" is hexadecimal; write labels in decimal"},
      {"3 9223372036854775808\n",
       "t.txt: line 1: \"3 9223372036854775808\" is not two whole numbers: \"9223372036854775808\" is beyond the "
       "64-bit integers"},
      {"3 \xE2\x88\x92" "5\n",
       "t.txt: line 1: \"3 \xE2\x88\x92" "5\" is not two whole numbers: \"\xE2\x88\x92" "5\" has a Unicode minus; "
       "write -5"},
      {"3 9007199254740993.0\n",
       "t.txt: line 1: \"3 9007199254740993.0\" is not two whole numbers: \"9007199254740993.0\" has a point or an "
       "exponent and lies beyond 2^53, where doubles skip whole numbers; write it as digits alone"},
      {"1 10\r2 20 30\r", "t.txt: line 2: \"2 20 30\" is not two whole numbers"},
      {"1,10,\n", "t.txt: line 1: \"1,10,\" is not two whole numbers"},
      {"# from to\n\n7\n", "t.txt: line 3: \"7\" is not two whole numbers"},
      {"{\"1\": 10, \"2\": 20}\n",
       "t.txt: line 1: \"{\"1\": 10, \"2\": 20}\" is a JSON object; a JSON table's name must end in .json"},
      {"{\n\"1\": 10\n}\n", "t.txt: line 1: \"{\" is a JSON object; a JSON table's name must end in .json"},
      {"index\tname\n0\tUnknown\n",
       "t.txt: line 2: \"0\\tUnknown\" is not two whole numbers: it looks like a table of label names; names belong "
       "in the label_names setting or snapshot -names, and -map takes \"from to\" pairs"},
      {"17 Left-Hippocampus 220 216 20 0\n18 Left-Amygdala 103 255 255 0\n",
       "t.txt: line 2: \"18 Left-Amygdala 103 255 255 0\" is not two whole numbers: it looks like a table of label "
       "names; names belong in the label_names setting or snapshot -names, and -map takes \"from to\" pairs"},
  };
  // Whole messages are compared, so a change of wording in the parser has to be made here too.
  for (const Case& c : cases) EXPECT_EQ(Fault(c.text, false), c.message) << c.text;
}

TEST(LabelTable, TextFaultsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"from,to\n1,2\nthree,3\n", "t.txt: line 3: \"three,3\" is not two whole numbers"},
      {"1 2\n\n2 3 4\n", "t.txt: line 3: \"2 3 4\" is not two whole numbers"},
      {"1 2\n3\n", "t.txt: line 2: \"3\" is not two whole numbers"},
      {"1 2\n3,\n", "t.txt: line 2: \"3,\" is not two whole numbers"},
      {"1 2\n1.5 2\n", "t.txt: line 2: \"1.5 2\" is not two whole numbers"},
      {"a b\nc d\n", "t.txt: line 2: \"c d\" is not two whole numbers"},
      {"1 2\n3 4\n1 5\n", "t.txt: line 3: label 1 is mapped twice (first on line 1)"},
      {"1 2\n3 4\n3.0 4\n", "t.txt: line 3: label 3 is mapped twice (first on line 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fault(c.text, false), c.message) << c.text;
}

TEST(LabelTable, JsonObjects) {
  // Blanks and line breaks may stand on either side of a colon or comma, and pairs keep the order
  // of the text, not that of the labels.
  EXPECT_EQ(Pairs(ParseLabelTable("t.json", "{\"1\": 10, \"-2\" :-20,\n \"3\":3.0, \"4\": 1e2}", true)),
            (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {-2, -20}, {3, 3}, {4, 100}}));
  EXPECT_TRUE(ParseLabelTable("t.json", " { } \n", true).empty());
  // 2^53 + 1 must survive as key and as value; a JSON reader that stores numbers as doubles would
  // return 9007199254740992.
  EXPECT_EQ(Pairs(ParseLabelTable("t.json", "{\"9007199254740993\": 9007199254740993}", true)),
            (std::vector<std::pair<int64_t, int64_t>>{{9007199254740993, 9007199254740993}}));
  const auto table = ParseLabelTable("t.json", "{\n\"1\": 2,\n\n\"5\": 6\n}", true);
  // The line is that of the entry's own label, not of the opening brace: the brace is on 1, "1" on
  // 2, a blank on 3 and "5" on 4.
  EXPECT_EQ(table[1].line, 4);
}

TEST(LabelTable, JsonFaultsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A quoted value is refused here although quoted fields are accepted in text tables. After a
  // comma another label must follow, so {"1": 2,} is reported as a missing label. Text after the
  // object is reported on the line where that text starts, 2 in the row with {} after the object.
  const Case cases[] = {
      {"[1, 2]", "t.txt: line 1: the table is not a JSON object {\"from\": to, ...}"},
      {"", "t.txt: line 1: the table is not a JSON object {\"from\": to, ...}"},
      {"{\n\"1\": 2,\n\"x\": 3}", "t.txt: line 3: \"x\" is not a whole number"},
      {"{\"1\": 2.5}", "t.txt: line 1: the value of \"1\" is not a whole number"},
      {"{\"1\": \"2\"}", "t.txt: line 1: the value \"2\" is a string, not a number"},
      {"{\"1\": 2,\n\"1\": 3}", "t.txt: line 2: label 1 is mapped twice (first on line 1)"},
      {"{\"1\": 2", "t.txt: line 1: expected ',' or '}'"},
      {"{\"1\" 2}", "t.txt: line 1: expected ':' after \"1\""},
      {"{1: 2}", "t.txt: line 1: expected a label in double quotes"},
      {"{\"1\": 2}\n{}", "t.txt: line 2: text after the object"},
      {"{\"1\": 2,}", "t.txt: line 1: expected a label in double quotes"},
      {"{\"1: 2}", "t.txt: line 1: unterminated string"},
      {"{\"1\": 9007199254740993.0}",
       "t.txt: line 1: the value of \"1\" is not a whole number: \"9007199254740993.0\" has a point or an exponent "
       "and lies beyond 2^53, where doubles skip whole numbers; write it as digits alone"},
      {"{\"0x10\": 1}", "t.txt: line 1: \"0x10\" is not a whole number: \"0x10\" is hexadecimal; write labels in decimal"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fault(c.text, true), c.message) << c.text;
}

TEST(LabelTable, FilesAreReadByTheirEnding) {
  const std::string dir = ::testing::TempDir();
  // The upper-case ending checks that .json is recognised whatever its case; .tsv is read as text.
  const std::string json = dir + "/nimbo-table.JSON", text = dir + "/nimbo-table.tsv";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read below.
  std::ofstream(json) << "{\"7\": 8}";
  std::ofstream(text) << "7\t9\n";
  EXPECT_EQ(Pairs(nimbo::ReadLabelTable(json)), (std::vector<std::pair<int64_t, int64_t>>{{7, 8}}));
  EXPECT_EQ(Pairs(nimbo::ReadLabelTable(text)), (std::vector<std::pair<int64_t, int64_t>>{{7, 9}}));
  try {
    nimbo::ReadLabelTable(dir + "/nimbo-no-such-table.txt");
    // ADD_FAILURE does not end the test, so the files below are still removed.
    ADD_FAILURE() << "a missing table was read";
  } catch (const nimbo::Error& e) {
    // The message is the path as it was passed in plus the system's reason, with no line number,
    // since no line was read.
    EXPECT_EQ(std::string(e.what()), dir + "/nimbo-no-such-table.txt: No such file or directory");
  }
  std::remove(json.c_str());
  std::remove(text.c_str());
}

TEST(LabelList, ItemsAndFaults) {
  EXPECT_EQ(nimbo::ParseLabelList("3"), (std::vector<int64_t>{3}));
  // The blanks around -2 must be stripped by ParseLabelList, because WholeNumber refuses them.
  EXPECT_EQ(nimbo::ParseLabelList("1, -2 ,30"), (std::vector<int64_t>{1, -2, 30}));
  // These messages carry no file or line, as the list is just a string. An empty list and an empty
  // item are different faults: "" gives "no labels", while the gap in "1,,2" is an item that is
  // not a number.
  for (const auto& [text, message] : std::vector<std::pair<const char*, const char*>>{
           {"1,x", "\"x\" is not a whole number"}, {"1,,2", "\"\" is not a whole number"},
           {"", "no labels"}, {"2.5", "\"2.5\" is not a whole number"}}) {
    try {
      nimbo::ParseLabelList(text);
      ADD_FAILURE() << text;
    } catch (const nimbo::Error& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

// A names table as "index=name" or "index=name#RRGGBB" items, in index order.
std::vector<std::string> Names(const std::map<int64_t, nimbo::LabelName>& table) {
  std::vector<std::string> out;
  // std::map iterates in ascending key order, so expected lists are sorted by index, negatives
  // first, whatever the order of the rows.
  for (const auto& [index, entry] : table) {
    std::string item = std::to_string(index) + "=" + entry.name;
    // No colour and black are different results: "0 Unknown 0 0 0 0" gives "0=Unknown#000000", a
    // row without colours gives the bare name.
    if (entry.colour) {
      // Eight bytes hold the #, six digits and the closing zero exactly, which relies on each
      // component lying in 0 to 255. Padding to two digits turns 1 2 3 into #010203.
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%02x%02x%02x", (*entry.colour)[0], (*entry.colour)[1], (*entry.colour)[2]);
      item += hex;
    }
    out.push_back(item);
  }
  return out;
}

TEST(LabelNames, DsegAndLookupTables) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> want;
  };
  // The first line decides the format: a tab-separated header makes a dseg table, whose columns
  // are found by name in any case and order; anything else is a lookup table. A # starts a comment
  // only in the latter, so "#5 nerve" is a name in a dseg table, while "# index\tname" is a
  // comment and leaves a lookup table. Alpha is accepted but not part of the colour: 220 216 20 0
  // becomes #dcd814.
  const Case cases[] = {
      {"dseg.tsv, columns in any order, names with blanks, colours optional",
       "name\tabbreviation\tindex\tcolor\n"
       "Grey Matter\tGM\t1\t#ff53BB\n"
       "White Matter\tWM\t2\tn/a\n"
       "\n"
       "Brainstem\tBS\t-3\t\n",
       {"-3=Brainstem", "1=Grey Matter#ff53bb", "2=White Matter"}},
      {"dseg.tsv without a colour column, a byte order mark, Windows line ends, quoted names, # not a comment",
       "\xEF\xBB\xBFIndex\tName\r\n100\t\"Grey Matter\"\r\n101\t#5 nerve\r\n", {"100=Grey Matter", "101=#5 nerve"}},
      {"dseg.tsv, an empty name", "index\tname\n7\t\n", {"7="}},
      {"dseg.tsv, header only", "index\tname\tcolor\n", {}},
      {"lookup table, with and without colours and alpha, comments, blank lines",
       "#No. Label Name: R G B A\n"
       "0  Unknown 0 0 0 0\n"
       "\n"
       "17 Left-Hippocampus 220 216 20 0   # from an atlas\n"
       "\t5\tCSF\t60\t60\t60\n"
       "1000 ctx-lh-unknown\n",
       {"0=Unknown#000000", "5=CSF#3c3c3c", "17=Left-Hippocampus#dcd814", "1000=ctx-lh-unknown"}},
      {"lookup table, indices as whole numbers of any form", "+2 two\n3.0 three 1 2 3\n-4 minus\n",
       {"-4=minus", "2=two", "3=three#010203"}},
      {"a comment first, then a tab-separated header is a lookup line", "# index\tname\n1\tone\n", {"1=one"}},
      {"empty", "", {}},
      {"dseg.tsv with CR line ends", "index\tname\r1\tone\r\r2\ttwo\r", {"1=one", "2=two"}},
      {"lookup table with CR line ends", "# LUT\r1 one\r2 two 1 2 3\r", {"1=one", "2=two#010203"}},
  };
  // Both formats are parsed under the same name, so the choice between them rests on the text
  // alone.
  for (const Case& c : cases) EXPECT_EQ(Names(nimbo::ParseLabelNames("t.tsv", c.text)), c.want) << c.what;
}

TEST(LabelNames, FaultsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A lookup line has 2, 5 or 6 fields. "1 two words 1 2 3" has 6, so "words" lands in the red
  // column and is reported as a colour; "1 two words" has 3 and is refused as a whole. Dseg rows
  // split at tabs only, so "1 one" is a single field there. "index name" with a blank is no dseg
  // header and fails as a lookup line with a bad index.
  const Case cases[] = {
      {"1 one\n2 two\n1 uno\n", "t.tsv: line 3: index 1 is named twice (first on line 1)"},
      {"index\tname\n4\ta\n\n4.0\tb\n", "t.tsv: line 4: index 4 is named twice (first on line 2)"},
      {"1 one\nx two\n", "t.tsv: line 2: index \"x\" is not a whole number"},
      {"1.5 half\n", "t.tsv: line 1: index \"1.5\" is not a whole number"},
      {"index\tname\nnan\tnothing\n", "t.tsv: line 2: index \"nan\" is not a whole number"},
      {"index name R G B A\n", "t.tsv: line 1: index \"index\" is not a whole number"},
      {"index name\n", "t.tsv: line 1: index \"index\" is not a whole number"},
      {"1 one\n2\n", "t.tsv: line 2: \"2\" is not \"index name [R G B [A]]\""},
      {"1 two words 1 2 3\n", "t.tsv: line 1: colour value \"words\" is not a whole number 0 to 255"},
      {"1 two words\n", "t.tsv: line 1: \"1 two words\" is not \"index name [R G B [A]]\""},
      {"1 one 10 20\n", "t.tsv: line 1: \"1 one 10 20\" is not \"index name [R G B [A]]\""},
      {"1 one 10 20 256\n", "t.tsv: line 1: colour value \"256\" is not a whole number 0 to 255"},
      {"1 one 10 -1 0\n", "t.tsv: line 1: colour value \"-1\" is not a whole number 0 to 255"},
      {"1 one 10 20 30 0.5\n", "t.tsv: line 1: colour value \"0.5\" is not a whole number 0 to 255"},
      {"index\tabbreviation\n1\tx\n", "t.tsv: line 1: the header names no \"name\" column"},
      {"index\tname\tcolor\n1\tone\n", "t.tsv: line 2: \"1\\tone\" has 2 fields, the header 3"},
      {"index\tname\tcolor\r1\tone\r", "t.tsv: line 2: \"1\\tone\" has 2 fields, the header 3"},
      {"index\tname\n1 one\n", "t.tsv: line 2: \"1 one\" has 1 fields, the header 2"},
      {"index\tname\tcolor\n1\tone\tred\n", "t.tsv: line 2: colour \"red\" is not #RRGGBB"},
      {"index\tname\tcolor\n1\tone\t#12345g\n", "t.tsv: line 2: colour \"#12345g\" is not #RRGGBB"},
  };
  for (const Case& c : cases) {
    try {
      nimbo::ParseLabelNames("t.tsv", c.text);
      // Reached only when a faulty table was accepted; the remaining rows are still tried.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const nimbo::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(LabelNames, FilesAreRead) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/nimbo-names_dseg.tsv";
  std::ofstream(path) << "index\tname\n3\tthree\n";
  EXPECT_EQ(Names(nimbo::ReadLabelNames(path)), (std::vector<std::string>{"3=three"}));
  std::remove(path.c_str());
  // The directory itself is the second bad path: on Linux it can be opened for reading and only
  // the read fails, a different failure from a missing file, and it too must end in an Error.
  for (const std::string& bad : {dir + "/nimbo-no-such-names.tsv", dir}) {
    try {
      nimbo::ReadLabelNames(bad);
      ADD_FAILURE() << "read " << bad;
    } catch (const nimbo::Error& e) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix "path: " and leaves the system's wording open.
      EXPECT_EQ(std::string(e.what()).rfind(bad + ": ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
