// The naming rule of image files, one table for reading and one for writing:
// which files a name stands for, and which names a write refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "error.h"
#include "nifti_files.h"

namespace fs = std::filesystem;

TEST(NiftiFiles, WritingNamesAndRefusals) {
  // Each name gives its header and data files, or is refused.
  struct Row {
    const char* name;
    const char* header;  // nullptr: refused
    const char* data;
    bool pair, compressed;
  } rows[] = {
      {"a.nii", "a.nii", "a.nii", false, false},
      {"a.nii.gz", "a.nii.gz", "a.nii.gz", false, true},
      {"d/a.hdr", "d/a.hdr", "d/a.img", true, false},
      {"d/a.img", "d/a.hdr", "d/a.img", true, false},
      {"a.img.gz", nullptr, nullptr, false, false},
      {"a.hdr.gz", nullptr, nullptr, false, false},
      {"a.nii.bz2", nullptr, nullptr, false, false},
      {"a", nullptr, nullptr, false, false},
  };
  for (const Row& row : rows) {
    if (!row.header) {
      EXPECT_THROW(nimbo::FilesToWrite(row.name), nimbo::Error) << row.name;
      continue;
    }
    const nimbo::ImageFiles f = nimbo::FilesToWrite(row.name);
    EXPECT_EQ(f.header_path, row.header) << row.name;
    EXPECT_EQ(f.data_path, row.data) << row.name;
    EXPECT_EQ(f.pair, row.pair) << row.name;
    EXPECT_EQ(f.compressed, row.compressed) << row.name;
  }
}

TEST(NiftiFiles, ReadingFindsThePartnerOnDisk) {
  // A pair is read by either name; the partner's plain name wins over its .gz
  // name, which is taken only when the plain one is missing. Other names are
  // single files, whatever their ending.
  const fs::path dir = fs::temp_directory_path() / ("nimbo-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto touch = [&](const char* name) { std::ofstream(dir / name) << "x"; };
  touch("plain.hdr");
  touch("plain.img");
  touch("zipped.hdr");
  touch("zipped.img.gz");
  struct Row {
    const char* name;
    const char* header;
    const char* data;
    bool pair;
  } rows[] = {
      {"plain.hdr", "plain.hdr", "plain.img", true},
      {"plain.img", "plain.hdr", "plain.img", true},
      {"zipped.hdr", "zipped.hdr", "zipped.img.gz", true},
      {"zipped.img.gz", "zipped.hdr", "zipped.img.gz", true},
      {"missing.img", "missing.hdr", "missing.img", true},
      {"scan.nii.gz", "scan.nii.gz", "scan.nii.gz", false},
      {"scan.data", "scan.data", "scan.data", false},
  };
  for (const Row& row : rows) {
    const nimbo::ImageFiles f = nimbo::FilesToRead((dir / row.name).string());
    EXPECT_EQ(f.header_path, (dir / row.header).string()) << row.name;
    EXPECT_EQ(f.data_path, (dir / row.data).string()) << row.name;
    EXPECT_EQ(f.pair, row.pair) << row.name;
  }
  fs::remove_all(dir);
}
