// Grids too large to hold or to allocate, the memory rule, images left whole
// when memory runs out, and file descriptors released on every failed read.
#include <dirent.h>
#include <gtest/gtest.h>
#include <nifti1.h>
#include <sys/sysinfo.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "child_process.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"

namespace fs = std::filesystem;
using nimbo::GenericImage;
using nimbo::ImageAttributes;

namespace {

const std::string kTimes = "\xC3\x97";  // U+00D7, the sign between grid sizes

ImageAttributes Grid(int X, int Y, int Z, int T) {
  ImageAttributes a;
  a.X = X, a.Y = Y, a.Z = Z, a.T = T;
  return a;
}

std::string GridName(int X, int Y, int Z, int T) {
  return std::to_string(X) + kTimes + std::to_string(Y) + kTimes + std::to_string(Z) + kTimes +
         std::to_string(T);
}

uint64_t MemoryAndSwap() {
  struct sysinfo info {};
  sysinfo(&info);
  return (static_cast<uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

}  // namespace

// A grid whose voxel count or byte size overflows is refused with its sizes
// named, by the constructor, Initialize and NumberOfVoxels alike; an image
// that fails to Initialize keeps its grid.
TEST(GridSize, TooLargeToHoldIsAnError) {
  const struct {
    int X, Y, Z, T;
  } rows[] = {
      {4194303, 4194303, 4194303, 1},  // count overflows
      {4194304, 4194304, 4194304, 1},  // count wraps to exactly 0 without checks
      {1 << 21, 1 << 21, 1 << 21, 1},  // count fits, its bytes do not
      {1 << 20, 1 << 20, 1 << 20, 2},  // frames tip it over
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
  };
  for (const auto& row : rows) {
    const ImageAttributes a = Grid(row.X, row.Y, row.Z, row.T);
    const std::string want = "output grid " + GridName(row.X, row.Y, row.Z, row.T) + " is too large";
    EXPECT_EQ(want, ErrorOf([&] { GenericImage<double> image(a); }));
    EXPECT_EQ(want, ErrorOf([&] { (void)a.NumberOfVoxels(); }));
    GenericImage<double> image(Grid(2, 1, 1, 1));
    image(1, 0, 0) = 5;
    EXPECT_EQ(want, ErrorOf([&] { image.Initialize(a); }));
    EXPECT_EQ(2, image.GetX()) << "grid changed by a failed Initialize";
    EXPECT_EQ(5, image(1, 0, 0)) << "voxel 1 changed by a failed Initialize";
  }
}

// Resampling to tiny voxels asks for a grid too large to hold: an Error, not
// a wrapped count.
TEST(GridSize, ResamplingToAGridTooLargeIsAnError) {
  const GenericImage<double> in(Grid(2, 2, 2, 1));
  GenericImage<double> out;
  const auto f = nimbo::InterpolateImageFunction::New(nimbo::Interpolation_NN, &in);
  nimbo::Resampling<double> r(1e-7, 1e-7, 1e-7);
  r.Input(&in);
  r.Output(&out);
  r.Interpolator(f.get());
  const std::string message = ErrorOf([&] { r.Run(); });
  EXPECT_EQ(0u, message.rfind("output grid ", 0)) << message;
  EXPECT_NE(std::string::npos, message.find(" is too large")) << message;
}

// Sizes in messages: GiB with at most one decimal, never 0 for a size above 0.
TEST(GridSize, GiBFormat) {
  const uint64_t GiB = uint64_t{1} << 30;
  const struct {
    uint64_t bytes;
    const char* want;
  } rows[] = {
      {512 * GiB, "512 GiB"}, {12 * GiB + GiB / 2, "12.5 GiB"}, {GiB / 2, "0.5 GiB"},
      {1, "0.1 GiB"},         {0, "0 GiB"},                      {GiB + 1, "1 GiB"},
      {UINT64_MAX, "17179869184 GiB"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.want, nimbo::FormatGiB(row.bytes)) << row.bytes << " bytes";
}

// A grid larger than the machine's memory and swap is refused before any
// allocation, with the size it needed and the size the machine has.
TEST(GridSize, GridBeyondTheMachineNamesItsSize) {
  if (MemoryAndSwap() >= (uint64_t{512} << 30)) GTEST_SKIP() << "this machine has 512 GiB or more";
  EXPECT_EQ("output grid " + GridName(4096, 4096, 4096, 1) + " needs 512 GiB, more than this machine has (" +
                nimbo::FormatGiB(MemoryAndSwap()) + " of memory and swap)",
            ErrorOf([] { GenericImage<double> image(Grid(4096, 4096, 4096, 1)); }));
}

// The memory a refusal names: the need, and the machine's memory and swap
// when the rule refuses it (in bytes when both round to the same GiB);
// within the machine, only the need.
TEST(MemoryRule, RefusalsNameTheNeedAndTheMachine) {
  const uint64_t M = nimbo::MachineMemory();
  const std::string machine = " of memory and swap)";
  const struct {
    uint64_t bytes;
    std::string want;
  } rows[] = {
      {uint64_t{1} << 30, "1 GiB: not enough memory"},
      {M, nimbo::FormatGiB(M) + ": not enough memory"},
      {M + 1, std::to_string(M + 1) + " bytes, more than this machine has (" + std::to_string(M) + " bytes" + machine},
      {M * 2, nimbo::FormatGiB(M * 2) + ", more than this machine has (" + nimbo::FormatGiB(M) + machine},
      {UINT64_MAX, nimbo::FormatGiB(UINT64_MAX) + ", more than this machine has (" + nimbo::FormatGiB(M) + machine},
  };
  for (const auto& row : rows) EXPECT_EQ(row.want, nimbo::MemoryNeeded(row.bytes)) << row.bytes << " bytes";
}

// The memory rule: n voxels of b bytes each can be held when n * b does not
// overflow and lies within the machine's memory and swap together.
TEST(MemoryRule, HeldBytesAgainstMemoryAndSwap) {
  const uint64_t M = nimbo::MachineMemory();
  EXPECT_EQ(MemoryAndSwap(), M);
  const struct {
    uint64_t count;
    size_t bytes_per_voxel;
    bool want;
  } rows[] = {
      {0, 8, true},           {M, 1, true},          {M + 1, 1, false},
      {M / 8, 8, true},       {M / 8 + 1, 8, false}, {M / 2, 2, true},
      {M / 2 + 1, 2, false},  {M, 8, false},         {UINT64_MAX, 1, false},
      {uint64_t{1} << 63, 2, false},  // wraps to 0 unchecked
      {(uint64_t{1} << 61) + 1, 8, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.want, nimbo::CanHold(row.count, row.bytes_per_voxel))
        << row.count << " voxels of " << row.bytes_per_voxel << " bytes, machine " << M << " bytes";
}

namespace {

// A .nii of n uint8 zeros on a grid of X x Y x Z, made by truncate: every
// byte the header needs is in the file, none on disk.
void WriteSparseUint8(const std::string& path, int X, int Y, int Z) {
  nifti_1_header h {};
  h.sizeof_hdr = 348;
  h.dim[0] = 3, h.dim[1] = static_cast<short>(X), h.dim[2] = static_cast<short>(Y), h.dim[3] = static_cast<short>(Z);
  for (int i = 4; i < 8; ++i) h.dim[i] = 1;
  for (float& p : h.pixdim) p = 1;
  h.datatype = DT_UINT8, h.bitpix = 8;
  h.vox_offset = 352;
  std::memcpy(h.magic, "n+1", 4);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&h), sizeof h).write("\0\0\0\0", 4);
  fs::resize_file(path, 352 + static_cast<uint64_t>(X) * Y * Z);
}

std::string TooMuch(const std::string& path, uint64_t voxels, uint64_t bytes) {
  return path + ": image of " + std::to_string(voxels) + " voxels needs " + nimbo::FormatGiB(bytes) +
         ", more than this machine has (" + nimbo::FormatGiB(nimbo::MachineMemory()) + " of memory and swap)";
}

}  // namespace

// Reading admits a file by the bytes of the type its voxels are held in:
// opening it refuses no size; a uint8 file that fits as uint8 but not as
// doubles is refused only when read into doubles, and one past memory and
// swap is refused as it is read in its own type.
TEST(MemoryRule, ReadersAdmitByTheTypeTheyHold) {
  const uint64_t M = nimbo::MachineMemory();
  if (M > (uint64_t{1} << 40)) GTEST_SKIP() << "sparse files past 1 TiB";
  char pattern[] = "/tmp/nimbo-unit-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const int X = 32767, Y = 32767;
  const uint64_t plane = static_cast<uint64_t>(X) * Y;
  const int eighth_z = static_cast<int>((M / 8 + 1 + plane - 1) / plane);  // past M / 8 voxels
  const int beyond_z = static_cast<int>((M + 1 + plane - 1) / plane);      // past M voxels
  const std::string eighth = dir + "/eighth.nii", beyond = dir + "/beyond.nii";
  WriteSparseUint8(eighth, X, Y, eighth_z);
  WriteSparseUint8(beyond, X, Y, beyond_z);
  const uint64_t n_eighth = plane * eighth_z, n_beyond = plane * beyond_z;

  EXPECT_EQ("", ErrorOf([&] { (void)nimbo::ImageReader::TryNew(eighth.c_str()); }));
  EXPECT_EQ("", ErrorOf([&] { (void)nimbo::ImageReader::TryNew(beyond.c_str()); }));
  EXPECT_EQ(TooMuch(eighth, n_eighth, n_eighth * 8), ErrorOf([&] {
              GenericImage<double> image;
              image.Read(eighth.c_str());
            }));
  EXPECT_EQ(TooMuch(beyond, n_beyond, n_beyond), ErrorOf([&] { (void)nimbo::ReadImage(beyond.c_str()); }));
  fs::remove_all(dir);
}

// An allocation that fails (address space limited in a child) is an Error
// naming the grid and its size, not std::bad_alloc or a signal.
TEST(GridSize, FailedAllocationNamesItsSize) {
  if (nimbo::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation";
  const auto result = nimbo_test::RunInChild([]() -> std::string {
    nimbo_test::LimitAddressSpace(size_t{64} << 20);
    const std::string want = "output grid " + GridName(1024, 1024, 64, 1) + " needs 0.5 GiB: not enough memory";
    const std::string got = ErrorOf([] { GenericImage<double> image(Grid(1024, 1024, 64, 1)); });
    return got == want ? "" : "expected \"" + want + "\", got \"" + got + "\"";
  });
  EXPECT_TRUE(result.exited) << "child ended by signal " << result.signal;
  EXPECT_EQ("", result.failure);
}

// Copy assignment allocates before it changes anything: when the memory
// cannot be had, the image keeps its grid, matrix and voxels.
TEST(ImageContainer, FailedCopyAssignmentLeavesImageWhole) {
  if (nimbo::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation";
  ImageAttributes big_grid = Grid(256, 256, 64, 1);  // 32 MiB
  big_grid.dx = 2;
  const GenericImage<double> big(big_grid);
  const double values[4] = {1, 2, 3, 4};
  GenericImage<double> small(Grid(2, 2, 1, 1), values);
  const auto result = nimbo_test::RunInChild([&]() -> std::string {
    nimbo_test::LimitAddressSpace(size_t{8} << 20);
    const std::string message = ErrorOf([&] { small = big; });
    if (message.find("not enough memory") == std::string::npos)
      return "expected a memory error, got \"" + message + "\"";
    if (small.GetX() != 2 || small.GetY() != 2 || small.Attributes().dx != 1)
      return "grid changed to " + small.Attributes().GridName();
    if (small.ImageToWorld()(0, 0) != 1) return "matrix changed";
    for (int i = 0; i < 4; ++i)
      if (small.Data()[i] != values[i])
        return "voxel " + std::to_string(i) + ": expected " + std::to_string(values[i]) + ", got " +
               std::to_string(small.Data()[i]);
    return "";
  });
  EXPECT_TRUE(result.exited) << "child ended by signal " << result.signal;
  EXPECT_EQ("", result.failure);
}

namespace {

int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace

// A read that fails at any step closes the files it opened: the number of
// open descriptors is the same before and after.
TEST(ImageIo, FailedReadsCloseTheirFiles) {
  char pattern[] = "/tmp/nimbo-unit-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  fs::create_directory(dir + "/folder.nii");
  fs::create_directory(dir + "/pair.img");
  std::ofstream(dir + "/text.nii") << std::string(400, 'x');
  std::ofstream(dir + "/bad.nii.gz") << "\x1f\x8b" << std::string(100, 'z');
  std::ofstream(dir + "/pair.hdr") << std::string(400, 'x');
  const std::string paths[] = {dir + "/folder.nii", dir + "/text.nii", dir + "/bad.nii.gz",
                               dir + "/pair.hdr", dir + "/absent.nii"};
  for (const std::string& path : paths) {
    const int before = OpenDescriptors();
    GenericImage<double> image;
    EXPECT_NE("", ErrorOf([&] { image.Read(path.c_str()); })) << path;
    EXPECT_EQ(before, OpenDescriptors()) << "descriptors left open by reading " << path;
  }
  fs::remove_all(dir);
}
