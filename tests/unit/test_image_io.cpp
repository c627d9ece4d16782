// Round trips through the NIfTI reader and writer, the stored-type rule, and
// the error paths of the image layer.
#include <gtest/gtest.h>
#include <nifti1.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "image.h"
#include "image_reader.h"

namespace fs = std::filesystem;
using nimbo::GenericImage;
using nimbo::ImageAttributes;

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/nimbo-unit-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

GenericImage<double> MakeImage(const std::vector<double>& values, int X, int Y, int Z, int T = 1) {
  ImageAttributes a;
  a.X = X, a.Y = Y, a.Z = Z, a.T = T;
  a.dx = 0.5, a.dy = 1.25, a.dz = 3;
  a.xorigin = 10, a.yorigin = -20, a.zorigin = 5;
  GenericImage<double> image(a, values.data());
  return image;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void ExpectSameVoxels(const GenericImage<double>& expected, const GenericImage<double>& got) {
  ASSERT_EQ(expected.NumberOfVoxels(), got.NumberOfVoxels());
  for (size_t i = 0; i < expected.NumberOfVoxels(); ++i)
    ASSERT_TRUE(SameBits(expected.Data()[i], got.Data()[i]))
        << "voxel " << i << ": expected " << expected.Data()[i] << ", got " << got.Data()[i];
}

void ExpectSameMatrix(const nimbo::Matrix& a, const nimbo::Matrix& b, double tol) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "element " << r << "," << c;
}

const char* const kFormats[] = {".nii", ".nii.gz", ".hdr", ".img"};

}  // namespace

// Values pick the narrowest exact stored type, and reading gives the same
// doubles bit for bit, in every format.
TEST(ImageIo, StoredTypeRuleAndExactRoundTrip) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> values;
    int type;
  } rows[] = {
      {{0, 1, 0, 1}, DT_UINT8},
      {{0, 255, 7, 3}, DT_UINT8},
      {{-1, 0, 255, 3}, DT_INT16},
      {{-32768, 32767, 0, 1}, DT_INT16},
      {{0, 65535, 1, 2}, DT_UINT16},
      {{-1, 65535, 1, 2}, DT_INT32},
      {{-2147483648.0, 2147483647.0, 0, 1}, DT_INT32},
      {{0.5, 1, 2, 3}, DT_FLOAT32},
      {{-0.0, 1, 2, 3}, DT_FLOAT32},
      {{nan, 1, inf, -inf}, DT_FLOAT32},
      {{4294967296.0, 0, 1, 2}, DT_FLOAT32},
      {{0.1, 1, 2, 3}, DT_FLOAT64},
      {{4294967297.0, 0, 1, 2}, DT_FLOAT64},
  };
  TempDir dir;
  for (const auto& row : rows) {
    GenericImage<double> image = MakeImage(row.values, 2, 2, 1);
    for (const char* ext : kFormats) {
      const std::string path = dir / ("t" + std::string(ext));
      image.Write(path.c_str());
      const auto reader = nimbo::ImageReader::TryNew(path.c_str());
      const auto raw = reader->Run();
      EXPECT_EQ(raw->StoredDataType(), row.type) << "values[0]=" << row.values[0] << " " << ext;
      GenericImage<double> back;
      back = *raw;
      ExpectSameVoxels(image, back);
    }
  }
}

// Grid, frames, voxel sizes, origin and matrices survive a write and read.
TEST(ImageIo, GeometryRoundTrip) {
  TempDir dir;
  std::vector<double> values(3 * 4 * 5 * 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) - 7;
  GenericImage<double> image = MakeImage(values, 3, 4, 5, 2);
  for (const char* ext : kFormats) {
    const std::string path = dir / ("g" + std::string(ext));
    image.Write(path.c_str());
    GenericImage<double> back;
    back.Read(path.c_str());
    EXPECT_EQ(back.GetX(), 3);
    EXPECT_EQ(back.GetY(), 4);
    EXPECT_EQ(back.GetZ(), 5);
    EXPECT_EQ(back.GetT(), 2);
    EXPECT_NEAR(back.Attributes().dy, 1.25, 1e-6);
    EXPECT_NEAR(back.Attributes().xorigin, 10, 1e-5);
    EXPECT_NEAR(back.Attributes().zorigin, 5, 1e-5);
    ExpectSameMatrix(image.ImageToWorld(), back.ImageToWorld(), 1e-5);
    ExpectSameVoxels(image, back);
    EXPECT_EQ(back(2, 3, 4, 1), values.back());
  }
}

// UpdateMatrix keeps the grid centre at the origin, so a grid grown around
// the same origin keeps shared content at the same world positions.
TEST(ImageGeometry, OriginIsGridCentre) {
  ImageAttributes a;
  a.X = 4, a.Y = 5, a.Z = 6;
  a.dx = 2, a.dy = 3, a.dz = 4;
  a.xaxis[0] = 0, a.xaxis[1] = 1, a.xaxis[2] = 0;   // left-handed permutation
  a.yaxis[0] = -1, a.yaxis[1] = 0, a.yaxis[2] = 0;
  a.xorigin = 7, a.yorigin = 8, a.zorigin = 9;
  GenericImage<double> image(a);
  const nimbo::Matrix& m = image.ImageToWorld();
  const double c[3] = {1.5, 2, 2.5};
  const double origin[3] = {7, 8, 9};
  for (int r = 0; r < 3; ++r)
    EXPECT_DOUBLE_EQ(m(r, 0) * c[0] + m(r, 1) * c[1] + m(r, 2) * c[2] + m(r, 3), origin[r]);
  // The two matrices are inverse to each other.
  const nimbo::Matrix& w = image.WorldToImage();
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      double s = 0;
      for (int j = 0; j < 3; ++j) s += w(r, j) * m(j, k);
      EXPECT_NEAR(s, r == k ? 1 : 0, 1e-12);
    }
}

// Copies are deep; moves take the buffer; operator=(double) fills every frame.
TEST(ImageContainer, CopyMoveAndFill) {
  GenericImage<double> a = MakeImage({1, 2, 3, 4, 5, 6, 7, 8}, 2, 2, 1, 2);
  GenericImage<double> b(a);
  b(1, 1, 0, 1) = 99;
  EXPECT_EQ(a(1, 1, 0, 1), 8);
  const double* buffer = b.Data();
  GenericImage<double> c(std::move(b));
  EXPECT_EQ(c.Data(), buffer);
  c = 0;
  for (size_t i = 0; i < c.NumberOfVoxels(); ++i) EXPECT_EQ(c.Data()[i], 0);
}

// Writing to a name without a known ending, into a missing folder, or over a
// folder fails with the path in the message and leaves nothing behind.
TEST(ImageIo, WriteErrorsLeaveNothingBehind) {
  TempDir dir;
  GenericImage<double> image = MakeImage({1, 2, 3, 4}, 2, 2, 1);
  fs::create_directory(dir / "folder.nii");
  const std::string bad[] = {dir / "out.txt", dir / "missing/out.nii", dir / "folder.nii"};
  for (const std::string& path : bad) {
    try {
      image.Write(path.c_str());
      FAIL() << "no error for " << path;
    } catch (const nimbo::Error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"folder.nii"});
}

// A write that fails part-way (here: the file size limit, as on a full disk)
// keeps the old file byte for byte and leaves no temporary behind.
TEST(ImageIo, FailedWriteKeepsTarget) {
  TempDir dir;
  const std::string path = dir / "keep.nii";
  MakeImage({1, 2, 3, 4}, 2, 2, 1).Write(path.c_str());
  std::ifstream in(path, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});

  std::vector<double> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = 0.1 * static_cast<double>(i);
  GenericImage<double> large = MakeImage(big, 100, 100, 10);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(large.Write(path.c_str()), nimbo::Error);
  setrlimit(RLIMIT_FSIZE, &old);

  std::ifstream again(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(before, after);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"keep.nii"});
}

// Reading failures name the file and the reason.
TEST(ImageIo, ReadErrorsNameFileAndReason) {
  TempDir dir;
  GenericImage<double> image = MakeImage(std::vector<double>(64, 3.5), 4, 4, 4);
  image.Write((dir / "ok.nii").c_str());
  image.Write((dir / "ok.nii.gz").c_str());
  auto truncate = [&](const std::string& from, const std::string& to, size_t keep) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(to, std::ios::binary) << bytes.substr(0, keep);
  };
  truncate(dir / "ok.nii", dir / "short.nii", 400);
  truncate(dir / "ok.nii", dir / "header.nii", 100);
  truncate(dir / "ok.nii.gz", dir / "short.nii.gz", 60);
  std::ofstream(dir / "text.nii") << std::string(400, 'x');
  const struct {
    std::string path, reason;
  } rows[] = {
      {dir / "absent.nii", "No such file"},
      {dir / "short.nii", "truncated"},
      {dir / "header.nii", "truncated header"},
      {dir / "short.nii.gz", "gzip"},
      {dir / "text.nii", "not a NIfTI file"},
  };
  for (const auto& row : rows) {
    GenericImage<double> back;
    try {
      back.Read(row.path.c_str());
      ADD_FAILURE() << "no error for " << row.path;
    } catch (const nimbo::Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(row.path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    }
  }
}

// Streaming with SkipNext: the voxels read after a skip are the ones at that
// place in the file, in every format and for one- and two-byte voxels (a
// .img holds voxels from its first byte), and a skip stops at the end.
TEST(ImageIo, SkipNextPassesOverVoxels) {
  TempDir dir;
  const int n = 5 * 4 * 3 * 2;
  for (const double scale : {1.0, 300.0}) {  // uint8, then int16
    std::vector<double> values(n);
    for (int i = 0; i < n; ++i) values[i] = scale == 1 ? i : i * scale - 20000;
    const GenericImage<double> image = MakeImage(values, 5, 4, 3, 2);
    for (const char* ext : kFormats) {
      const std::string path = dir / (std::string("s") + ext);
      image.Write(path.c_str());
      const auto reader = nimbo::ImageReader::TryNew(path.c_str());
      std::vector<double> got(n, -1);
      size_t at = 0;
      for (const auto& [skip, read] : {std::pair{1, 10}, {50, 5}, {0, 3}, {17, 1}}) {
        EXPECT_EQ(reader->SkipNext(skip), static_cast<uint64_t>(skip)) << ext;
        at += skip;
        ASSERT_EQ(reader->ReadNext(got.data() + at, read), static_cast<size_t>(read)) << ext;
        for (int i = 0; i < read; ++i, ++at)
          EXPECT_EQ(got[at], values[at]) << ext << " voxel " << at << ": expected " << values[at];
      }
      EXPECT_EQ(reader->SkipNext(1000), n - at) << ext << ": expected the rest to be skipped";
      EXPECT_EQ(reader->SkipNext(1), 0u) << ext;
      EXPECT_EQ(reader->ReadNext(got.data(), 1), 0u) << ext;
    }
  }
}

// Skipping to the end refuses what a full read refuses: an uncompressed file
// cut short after it was opened, and a compressed one whose checksum fails.
TEST(ImageIo, SkipNextRefusesTruncatedAndCorruptData) {
  TempDir dir;
  const GenericImage<double> image = MakeImage(std::vector<double>(64 * 64, 1000.5), 16, 16, 16);
  image.Write((dir / "cut.nii").c_str());
  image.Write((dir / "crc.nii.gz").c_str());
  {
    std::fstream f(dir / "crc.nii.gz", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-8, std::ios::end);  // the CRC-32 of the gzip trailer
    const char c = static_cast<char>(f.get() ^ 0xff);
    f.seekp(-8, std::ios::end);
    f.put(c);
  }
  for (const std::string name : {"cut.nii", "crc.nii.gz"}) {
    const std::string path = dir / name;
    const auto reader = nimbo::ImageReader::TryNew(path.c_str());
    if (name == "cut.nii") fs::resize_file(path, fs::file_size(path) - 100);
    EXPECT_EQ(reader->SkipNext(10), 10u) << name;
    try {
      reader->SkipNext(UINT64_MAX);
      ADD_FAILURE() << name << ": expected an error, the skip went through";
    } catch (const nimbo::Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
      if (name == "cut.nii") {
        EXPECT_NE(message.find("truncated"), std::string::npos) << message;
      }
    }
  }
}

// A large uncompressed file is read in place: its voxels come out as stored,
// after a header of any length (.nii) or from the first byte (.img), and
// changing the image in memory leaves the file as it was.
TEST(ImageIo, LargeUncompressedFilesReadAsStoredAndStayUnchanged) {
  TempDir dir;
  const int X = 160, Y = 160, Z = 100;  // 5 MB of int16
  const size_t n = static_cast<size_t>(X) * Y * Z;
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<double>(static_cast<int64_t>(i * 7919 % 60001) - 30000);
  const GenericImage<double> image = MakeImage(values, X, Y, Z);
  for (const std::string ext : {".nii", ".hdr"}) {
    const std::string path = dir / ("big" + ext), data = dir / (ext == ".hdr" ? "big.img" : "big.nii");
    image.Write(path.c_str());
    auto bytes = [&] {
      std::ifstream f(data, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string before = bytes();
    {
      std::unique_ptr<nimbo::BaseImage> read = nimbo::ReadImage(path.c_str());
      ASSERT_EQ(read->VoxelType(), nimbo::kInt16) << ext;
      auto& typed = static_cast<GenericImage<int16_t>&>(*read);
      size_t wrong = 0;
      for (size_t i = 0; i < n; ++i) wrong += typed.Data()[i] != values[i];
      EXPECT_EQ(wrong, 0u) << ext << ": voxels differ from the values written";
      typed.Data()[0] = 1, typed.Data()[n - 1] = 2;
    }
    EXPECT_TRUE(bytes() == before) << ext << ": the file changed with the image read from it";
  }
}

// The number a storage keeps for a value is the one whose scaled value, as a
// reader computes it, is that value bit for bit; a float storage's numbers
// need not be whole, and a value no number stores has none.
TEST(StoredNumber, TheNumberWhoseScaledValueIsTheValue) {
  struct Case {
    nimbo::Storage storage;
    double value;
    std::optional<double> want;
  };
  const double two24 = 16777216.0;
  for (const Case& c : std::vector<Case>{
           {{nimbo::kFloat32, 2, 0}, 0.5, 0.25},
           {{nimbo::kFloat32, 0.5, two24}, two24 + 0.125, 0.25},
           {{nimbo::kFloat32, 0.5, two24}, 0, -2 * two24},
           {{nimbo::kFloat32, 2, 0}, std::nan(""), std::nan("")},
           {{nimbo::kUInt8, 2, 0}, 0, 0},
           {{nimbo::kUInt8, 2, 0}, 6, 3},
           {{nimbo::kUInt8, 2, 0}, 3, std::nullopt},     // 1.5 is no uint8
           {{nimbo::kUInt8, 2, 0}, -0.0, std::nullopt},  // 0 * 2 is +0
           {{nimbo::kUInt8, 2, 0}, 512, std::nullopt},   // 256 is too large
           {{nimbo::kInt16, 0.5, 0.25}, 0, std::nullopt},
           {{nimbo::kInt16, 0.5, -1}, 0, 2},
           {{nimbo::kInt16, 1, 0}, -7, -7},             // unscaled: the value itself
       }) {
    const std::optional<double> got = nimbo::VisitVoxelType(c.storage.datatype, [&](auto type) -> std::optional<double> {
      const auto n = nimbo::StoredNumber<typename decltype(type)::type>(c.storage, c.value);
      return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
    });
    const std::string at = "type " + std::to_string(c.storage.datatype) + " * " + std::to_string(c.storage.slope) +
                           " + " + std::to_string(c.storage.inter) + ", value " + std::to_string(c.value);
    ASSERT_EQ(c.want.has_value(), got.has_value()) << at;
    if (c.want && std::isnan(*c.want))
      EXPECT_TRUE(std::isnan(*got)) << at;
    else if (c.want)
      EXPECT_EQ(*c.want, *got) << at;
  }
  // A value of a 64-bit integer storage beyond 2^53 stands for a run of
  // numbers: one of them, which gives the value back.
  const nimbo::Storage wide{nimbo::kInt64, 2, 0};
  const double value = 2.0 * static_cast<double>((int64_t{1} << 60) + 1);
  const std::optional<int64_t> n = nimbo::StoredNumber<int64_t>(wide, value);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(value, static_cast<double>(*n) * 2);
}
