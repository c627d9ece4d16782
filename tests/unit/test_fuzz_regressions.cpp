// Inputs the reader fuzzer once failed on (tests/fuzz/regressions). Each is
// read as a single file and as a .hdr/.img pair holding the same bytes, the
// way the fuzzer reads it; the reader may refuse it with nimbo::Error, but
// must not crash, throw anything else, or give an image whose geometry is not
// finite. The sanitizer build runs this too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "image.h"
#include "image_reader.h"

namespace fs = std::filesystem;

namespace {

fs::path RegressionFolder() { return fs::path(__FILE__).parent_path() / ".." / "fuzz" / "regressions"; }

std::vector<fs::path> RegressionFiles() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(RegressionFolder()))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(FuzzRegressions, ReaderRefusesOrReadsEveryFile) {
  char pattern[] = "/tmp/nimbo-fuzz-regress-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::vector<fs::path> files = RegressionFiles();
  ASSERT_FALSE(files.empty()) << "no files in " << RegressionFolder();
  nimbo::InitializeIOLibrary();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    for (const char* name : {"x.nii", "x.hdr", "x.img"})
      fs::copy_file(file, dir / name, fs::copy_options::overwrite_existing);
    for (const char* name : {"x.nii", "x.hdr"}) {
      try {
        const auto reader = nimbo::ImageReader::TryNew((dir / name).c_str());
        nimbo::GenericImage<double> image;
        reader->ReadInto(image);
        // A read that succeeds gives a usable grid.
        EXPECT_GT(image.NumberOfVoxels(), 0u);
        const nimbo::ImageAttributes& a = image.Attributes();
        for (double v : {a.dx, a.dy, a.dz}) EXPECT_TRUE(v > 0 && std::isfinite(v)) << "voxel size " << v;
        for (double v : {a.xorigin, a.yorigin, a.zorigin}) EXPECT_TRUE(std::isfinite(v)) << "origin " << v;
        for (const double* axis : {a.xaxis, a.yaxis, a.zaxis})
          EXPECT_NEAR(std::hypot(axis[0], axis[1], axis[2]), 1.0, 1e-9) << "axis length";
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) {
            EXPECT_TRUE(std::isfinite(image.ImageToWorld()(r, c)));
            EXPECT_TRUE(std::isfinite(image.WorldToImage()(r, c)));
          }
      } catch (const nimbo::Error& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "x.").string()), std::string::npos) << e.what();
      }
    }
  }
  fs::remove_all(dir);
}
