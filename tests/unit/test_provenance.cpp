// Provenance rules: how a step's arguments are quoted, how comment text
// becomes history lines, how the history is bounded, how descrip is cut,
// and the comment extension's bytes read back through the tolerant reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "nifti_header.h"
#include "provenance.h"

namespace {

using Lines = std::vector<std::string>;

TEST(Provenance, ShellQuotingTable) {
  // A word a shell would split or expand is quoted so that the shell gives
  // back exactly the word; plain words stay as they are.
  struct Row {
    std::string word, quoted;
  };
  const Row rows[] = {
      {"scan.nii.gz", "scan.nii.gz"},
      {"/data/sub-01_T1w.nii", "/data/sub-01_T1w.nii"},
      {"-1.5e3", "-1.5e3"},
      {"a=b,c:d@e%f+g", "a=b,c:d@e%f+g"},
      {"", "''"},
      {"my scan.nii", "'my scan.nii'"},
      {"m$k.nii", "'m$k.nii'"},
      {"it's.nii", "'it'\\''s.nii'"},
      {"*.nii", "'*.nii'"},
      {"~/x.nii", "'~/x.nii'"},
      {"a;rm -rf b", "'a;rm -rf b'"},
      {"caf\xC3\xA9.nii", "'caf\xC3\xA9.nii'"},
      // Control characters and bytes that are not UTF-8: printf with octal
      // escapes, so that the step is one printable line a POSIX shell reads.
      {"two\nlines", "\"$(printf 'two\\012lines')\""},
      {"tab\there'q\\", "\"$(printf 'tab\\011here'\\''q\\\\')\""},
      {std::string("bell\x07", 5), "\"$(printf 'bell\\007')\""},
      {"50%\tdone", "\"$(printf '50%%\\011done')\""},
      {"-\tx", "\"$(printf '\\055\\011x')\""},
      {"caf\xff.nii", "\"$(printf 'caf\\377.nii')\""},
      {"c1 \xC2\x9B", "\"$(printf 'c1 \\302\\233')\""},
      {"it's 50% \\", "'it'\\''s 50% \\'"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(nimbo::ShellQuoted(row.word), row.quoted) << "word: " << row.word;
}

TEST(Provenance, CommentTextBecomesLines) {
  // Lines split at line ends; NUL padding, carriage returns and trailing
  // blanks go, empty lines are dropped, control characters become '?'.
  struct Row {
    std::string text;
    Lines lines;
  };
  const Row rows[] = {
      {"", {}},
      {std::string("one\ntwo\n\0\0\0", 11), {"one", "two"}},
      {"dos\r\nline \t\n\n\nlast", {"dos", "line", "last"}},
      {std::string("a\x01" "b\tc\x7f", 6), {"a?b?c?"}},
      {std::string("\0\0\0\0", 4), {}},
  };
  for (const Row& row : rows) {
    Lines got = {"earlier"};
    nimbo::AppendCommentLines(row.text, got);
    Lines want = {"earlier"};
    want.insert(want.end(), row.lines.begin(), row.lines.end());
    EXPECT_EQ(got, want);
  }
}

TEST(Provenance, HistoryKeepsTheNewestLinesWithinBounds) {
  // 150 earlier lines keep the newest 99 plus this step (100 in all); lines
  // too long for the byte bound push the oldest out; this step is always
  // the last line.
  char arg0[] = "tool", arg1[] = "in put.nii", arg2[] = "7";
  char* argv[] = {arg0, arg1, arg2};
  nimbo::SetCurrentStep("cube-fit", 3, argv);
  const std::string& step = nimbo::CurrentStep();
  ASSERT_EQ(step.rfind("nimbo ", 0), 0u) << step;
  ASSERT_NE(step.find(" cube-fit 'in put.nii' 7"), std::string::npos) << step;

  nimbo::Provenance many;
  for (int i = 0; i < 150; ++i) many.history.push_back("step " + std::to_string(i));
  const Lines kept = nimbo::HistoryToWrite(many);
  ASSERT_EQ(kept.size(), nimbo::kHistoryLines);
  EXPECT_EQ(kept.front(), "step 51");
  EXPECT_EQ(kept[98], "step 149");
  EXPECT_EQ(kept.back(), step);

  nimbo::Provenance wide;
  for (int i = 0; i < 10; ++i) wide.history.push_back(std::string(3000, static_cast<char>('a' + i)));
  const Lines bounded = nimbo::HistoryToWrite(wide);
  size_t bytes = 0;
  for (const std::string& line : bounded) bytes += line.size() + 1;
  EXPECT_LE(bytes, nimbo::kHistoryBytes);
  ASSERT_EQ(bounded.size(), 6u);  // 5 x 3001 bytes and the step fit in 16 KiB
  EXPECT_EQ(bounded.front()[0], 'f');
  EXPECT_EQ(bounded.back(), step);

  nimbo::Provenance huge;
  huge.history = {std::string(nimbo::kHistoryBytes * 2, 'x')};
  nimbo::SetCurrentStep("nan", 1, argv);  // the step itself is short
  const Lines cut = nimbo::HistoryToWrite(huge);
  EXPECT_EQ(cut, Lines{nimbo::CurrentStep()});
}

TEST(Provenance, DescripIsCutAtACharacterBoundary) {
  // 79 bytes at most, so a NUL ends the field; a UTF-8 character that
  // would straddle the cut is left out whole.
  const std::string ascii(100, 'd');
  EXPECT_EQ(nimbo::DescripToWrite(ascii), std::string(79, 'd'));
  const std::string short_text = "T1w, site A";
  EXPECT_EQ(nimbo::DescripToWrite(short_text), short_text);
  const std::string accented = std::string(78, 'e') + "\xC3\xA9" + "tail";  // é at bytes 78-79
  EXPECT_EQ(nimbo::DescripToWrite(accented), std::string(78, 'e'));
}

// The extension area after a header, read through ReadNiftiExtensions from
// memory.
Lines ReadArea(const std::string& bytes, uint64_t area, bool swapped = false) {
  size_t at = 0;
  Lines history;
  nimbo::ReadNiftiExtensions(area, swapped,
                             [&](uint8_t* out, size_t n) {
                               const size_t got = std::min(n, bytes.size() - at);
                               std::memcpy(out, bytes.data() + at, got);
                               at += got;
                               return got;
                             },
                             history);
  return history;
}

std::string Extension(int32_t esize, int32_t ecode, const std::string& content, size_t pad_to = 0) {
  std::string out(reinterpret_cast<const char*>(&esize), 4);
  out.append(reinterpret_cast<const char*>(&ecode), 4);
  out += content;
  if (pad_to) out.resize(pad_to, '\0');
  return out;
}

TEST(Provenance, CommentExtensionBytes) {
  // esize counts its 8-byte head, is a multiple of 16, and leaves at least
  // one NUL after the text; ecode is 6; reading it back gives the lines.
  for (const Lines& lines : {Lines{"a"}, Lines{"nimbo 0.1.0 nan 'x y.nii' 4000", std::string(6, 'z')},
                             Lines{std::string(7, 'q')}}) {
    const std::string ext = nimbo::CommentExtension(lines);
    int32_t esize, ecode;
    std::memcpy(&esize, ext.data(), 4);
    std::memcpy(&ecode, ext.data() + 4, 4);
    EXPECT_EQ(static_cast<size_t>(esize), ext.size());
    EXPECT_EQ(esize % 16, 0);
    EXPECT_EQ(ecode, 6);
    EXPECT_EQ(ext.back(), '\0');
    EXPECT_EQ(ReadArea(std::string("\1\0\0\0", 4) + ext, 4 + ext.size()), lines);
  }
  EXPECT_EQ(nimbo::CommentExtension({}), "");
}

TEST(Provenance, ExtensionAreaTable) {
  // Foreign extensions are skipped, and a malformed area ends the reading
  // quietly with what was read before it: never an error, never a read past
  // the area.
  const std::string flag("\1\0\0\0", 4), no_flag("\0\0\0\0", 4);
  const std::string ours = Extension(32, 6, "first\nsecond\n", 32);
  const std::string foreign = Extension(48, 4, std::string(40, '\xff'));
  const std::string other_comment = Extension(16, 6, "note\n", 16);
  struct Row {
    const char* name;
    std::string bytes;
    uint64_t area;
    Lines lines;
  };
  const Row rows[] = {
      {"no flag", no_flag + ours, 36, {}},
      {"flag only", flag, 4, {}},
      {"area too small for the flag", flag + ours, 3, {}},
      {"ours", flag + ours, 36, {"first", "second"}},
      {"foreign skipped", flag + foreign + ours, 84, {"first", "second"}},
      {"every comment", flag + other_comment + foreign + ours, 100, {"note", "first", "second"}},
      {"area ends before the extension", flag + ours, 30, {}},
      {"esize below 8", flag + Extension(4, 6, "xxxxxxxx") + ours, 48, {}},
      {"negative esize", flag + Extension(-16, 6, "xxxxxxxx") + ours, 48, {}},
      {"esize beyond the area", flag + other_comment + Extension(4000, 6, "lost\n", 32), 52, {"note"}},
      {"file ends inside", flag + Extension(64, 6, "cut\n"), UINT64_MAX, {}},
      {"file ends after one", flag + ours, UINT64_MAX, {"first", "second"}},
      {"esize 8, empty", flag + Extension(8, 6, "") + ours, 44, {"first", "second"}},
      {"comment too large to be history", flag + Extension(static_cast<int32_t>(nimbo::kLargestComment + 16), 6, "big\n",
                                                             nimbo::kLargestComment + 16) + ours,
       UINT64_MAX, {"first", "second"}},
  };
  for (const Row& row : rows) EXPECT_EQ(ReadArea(row.bytes, row.area), row.lines) << row.name;

  // In a file of the other byte order esize and ecode are swapped.
  std::string swapped = ours;
  std::swap(swapped[0], swapped[3]);
  std::swap(swapped[1], swapped[2]);
  std::swap(swapped[4], swapped[7]);
  std::swap(swapped[5], swapped[6]);
  EXPECT_EQ(ReadArea(flag + swapped, 36, true), (Lines{"first", "second"}));
}

TEST(Provenance, HeaderLayoutWithHistory) {
  // The written header: descrip as given, flag {1,0,0,0}, the extension
  // right after it, vox_offset its end (a multiple of 16) for a single
  // file and 0 for a pair; NIfTI-1 and NIfTI-2 alike.
  for (int side : {4, 40000}) {
    nimbo::ImageAttributes a;
    a.X = side;
    a.Y = a.Z = 1;
    for (bool pair : {false, true}) {
      const Lines lines = {"nimbo 0.1.0 nan a.nii 3", "nimbo 0.1.0 binarize a.nii b.nii 1"};
      const std::string h = nimbo::BuildNiftiHeader(a, nimbo::Matrix(), nimbo::kUInt8, pair, 1, 0, "scan", lines);
      const size_t header = side > 32767 ? 540 : 348;
      const std::string ext = nimbo::CommentExtension(lines);
      ASSERT_EQ(h.size(), header + 4 + ext.size()) << side;
      EXPECT_EQ(h.substr(header, 4), std::string("\1\0\0\0", 4));
      EXPECT_EQ(h.substr(header + 4), ext);
      const nimbo::NiftiHeader parsed =
          nimbo::ParseNiftiHeader(reinterpret_cast<const uint8_t*>(h.data()), h.size(), !pair);
      EXPECT_EQ(parsed.descrip, "scan");
      EXPECT_EQ(parsed.vox_offset, pair ? 0u : h.size()) << side;
      EXPECT_EQ(parsed.vox_offset % 16, 0u);
      EXPECT_EQ(ReadArea(h.substr(header), pair ? UINT64_MAX : parsed.vox_offset - header), lines);
    }
  }
}

}  // namespace
