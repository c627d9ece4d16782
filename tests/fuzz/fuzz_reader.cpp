// libFuzzer target for the NIfTI reader: header parsing, gzip inflate and
// voxel conversion. Each input is read twice from a private folder: as a
// single file (x.nii; gzip is recognised by content) and as a .hdr/.img pair
// whose two files hold the same bytes. A reader may refuse any input with
// nimbo::Error; anything else (a sanitizer report, another exception, an
// image whose geometry is not finite) is a fault.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "error.h"
#include "image.h"
#include "image_reader.h"

namespace {

std::string g_folder;
int g_fd = -1;

void Remove() {
  for (const char* name : {"/x.nii", "/x.hdr", "/x.img"}) unlink((g_folder + name).c_str());
  rmdir(g_folder.c_str());
}

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_reader: %s\n", what);
  std::abort();
}

// A read that succeeded must give a usable grid.
void CheckImage(const nimbo::GenericImage<double>& image) {
  const nimbo::ImageAttributes& a = image.Attributes();
  if (a.X < 1 || a.Y < 1 || a.Z < 1 || a.T < 1) Fault("grid size below 1");
  if (image.Data() == nullptr) Fault("no voxels");
  for (double v : {a.dx, a.dy, a.dz, a.dt, a.xorigin, a.yorigin, a.zorigin})
    if (!std::isfinite(v)) Fault("attribute not finite");
  if (!(a.dx > 0 && a.dy > 0 && a.dz > 0)) Fault("voxel size not positive");
  for (const double* axis : {a.xaxis, a.yaxis, a.zaxis})
    if (!(std::fabs(std::hypot(axis[0], axis[1], axis[2]) - 1) < 1e-9)) Fault("axis not a unit vector");
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(image.ImageToWorld()(r, c)) || !std::isfinite(image.WorldToImage()(r, c)))
        Fault("matrix not finite");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = std::string(base) + "/nimbo-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) Fault("cannot create a scratch folder");
  g_folder = pattern;
  std::atexit(Remove);
  const std::string nii = g_folder + "/x.nii";
  g_fd = open(nii.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_fd < 0) Fault("cannot create the scratch file");
  // One inode under three names: writing x.nii fills the pair as well.
  if (link(nii.c_str(), (g_folder + "/x.hdr").c_str()) != 0 ||
      link(nii.c_str(), (g_folder + "/x.img").c_str()) != 0)
    Fault("cannot link the scratch file");
  nimbo::InitializeIOLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0) Fault("ftruncate failed");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fault("pwrite failed");
    done += static_cast<size_t>(n);
  }

  // Single file, through the reader factory and the conversion to doubles.
  try {
    const auto reader = nimbo::ImageReader::TryNew((g_folder + "/x.nii").c_str());
    const auto read = reader->Run();
    nimbo::GenericImage<double> image;
    image = *read;
    CheckImage(image);
  } catch (const nimbo::Error&) {
  }

  // Header and data in a pair, through Read.
  try {
    nimbo::GenericImage<double> image;
    image.Read((g_folder + "/x.hdr").c_str());
    CheckImage(image);
  } catch (const nimbo::Error&) {
  }
  return 0;
}
