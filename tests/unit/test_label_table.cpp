// Label tables: text with any of the separators, comments, a header and
// Windows line ends; JSON objects; and every fault named with its file and
// line.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "error.h"
#include "label_table.h"

namespace {

using nimbo::LabelPair;
using nimbo::ParseLabelTable;
using nimbo::WholeNumber;

std::vector<std::pair<int64_t, int64_t>> Pairs(const std::vector<LabelPair>& table) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const LabelPair& p : table) out.emplace_back(p.from, p.to);
  return out;
}

// The message of the Error the parse throws, or "" when it parses.
std::string Fault(const std::string& text, bool json) {
  try {
    ParseLabelTable("t.txt", text, json);
  } catch (const nimbo::Error& e) {
    return e.what();
  }
  return "";
}

TEST(WholeNumber, Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"12", 12}, {"-3", -3}, {"+4", 4}, {"0", 0}, {"-0", 0}, {"3.0", 3}, {"1e3", 1000}, {"-2.000", -2},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"2.5", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt},
      {"+-4", std::nullopt}, {"++4", std::nullopt}, {"--4", std::nullopt}, {"1e400", std::nullopt},
      {"abc", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"1e17", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeNumber(c.text), c.want) << '"' << c.text << '"';
}

TEST(LabelTable, TextSeparatorsCommentsAndHeader) {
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
  EXPECT_TRUE(ParseLabelTable("t.txt", "from to\n", false).empty());
  EXPECT_TRUE(ParseLabelTable("t.txt", "", false).empty());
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
  EXPECT_EQ(Pairs(ParseLabelTable("t.json", "{\"1\": 10, \"-2\" :-20,\n \"3\":3.0, \"4\": 1e2}", true)),
            (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {-2, -20}, {3, 3}, {4, 100}}));
  EXPECT_TRUE(ParseLabelTable("t.json", " { } \n", true).empty());
  const auto table = ParseLabelTable("t.json", "{\n\"1\": 2,\n\n\"5\": 6\n}", true);
  EXPECT_EQ(table[1].line, 4);
}

TEST(LabelTable, JsonFaultsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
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
  };
  for (const Case& c : cases) EXPECT_EQ(Fault(c.text, true), c.message) << c.text;
}

TEST(LabelTable, FilesAreReadByTheirEnding) {
  const std::string dir = ::testing::TempDir();
  const std::string json = dir + "/nimbo-table.JSON", text = dir + "/nimbo-table.tsv";
  std::ofstream(json) << "{\"7\": 8}";
  std::ofstream(text) << "7\t9\n";
  EXPECT_EQ(Pairs(nimbo::ReadLabelTable(json)), (std::vector<std::pair<int64_t, int64_t>>{{7, 8}}));
  EXPECT_EQ(Pairs(nimbo::ReadLabelTable(text)), (std::vector<std::pair<int64_t, int64_t>>{{7, 9}}));
  try {
    nimbo::ReadLabelTable(dir + "/nimbo-no-such-table.txt");
    ADD_FAILURE() << "a missing table was read";
  } catch (const nimbo::Error& e) {
    EXPECT_EQ(std::string(e.what()), dir + "/nimbo-no-such-table.txt: No such file or directory");
  }
  std::remove(json.c_str());
  std::remove(text.c_str());
}

TEST(LabelList, ItemsAndFaults) {
  EXPECT_EQ(nimbo::ParseLabelList("3"), (std::vector<int64_t>{3}));
  EXPECT_EQ(nimbo::ParseLabelList("1, -2 ,30"), (std::vector<int64_t>{1, -2, 30}));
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

}  // namespace
