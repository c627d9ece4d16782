// nimbo: the command driver. `nimbo <tool> args...` replaces itself with the
// tool program from ../libexec/nimbo/ beside this executable, so standard
// streams and exit status are the tool's own.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef NIMBO_VERSION
#define NIMBO_VERSION "0.0.0"
#endif

namespace {

struct Tool {
  const char* name;
  const char* purpose;
};

constexpr Tool kTools[] = {
    {"advise-slab", "print a slab thickness derived from the slice thickness"},
    {"advise-spacing", "print a suggested voxel spacing for the slice thickness"},
    {"binarize", "set every voxel to 0 below a threshold and to 1 otherwise"},
    {"centroid-balls", "replace 29 landmark labels by balls at their centroids"},
    {"cube-fit", "resample an image into an N x N x N isotropic cube"},
    {"fill-where", "set voxels where a second image holds a given value"},
    {"hemi-split", "map two fixed label sets to 1 and 2"},
    {"nan", "clear NaN, negative and too-large voxels in place"},
    {"range-select", "mark the voxels whose label lies in a range"},
    {"reference-copy", "bring an image onto a reference grid, named after it"},
    {"roi-cutout", "keep the voxels inside a mask of any grid"},
    {"snapshot", "write a PNG of three orthogonal mid-slices"},
    {"square-frame", "centre an image in a square or cubic grid"},
    {"swap-parcel", "replace one label where a reference parcellation agrees"},
    {"widen-field", "enlarge the grid by margins of padding voxels"},
    {"zero-centroid", "move the origin so a mask's centroid lies at world zero"},
};

void PrintHelp() {
  std::printf("nimbo %s: tools that prepare NIfTI volumes\n\n", NIMBO_VERSION);
  std::printf("Usage: nimbo <tool> [arguments...]\n\nTools:\n");
  for (const Tool& t : kTools) std::printf("  %-16s %s\n", t.name, t.purpose);
  std::printf("\nRun a tool without arguments to see its usage.\n");
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
      diag = up;
    }
  }
  return row[b.size()];
}

const Tool* Find(const std::string& name) {
  for (const Tool& t : kTools)
    if (name == t.name) return &t;
  return nullptr;
}

std::string ToolDirectory() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));         // .../bin
  dir = dir.substr(0, dir.rfind('/'));         // prefix
  return dir + "/libexec/nimbo";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
    PrintHelp();
    return 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("nimbo %s\n", NIMBO_VERSION);
    return 0;
  }
  const std::string name = argv[1];
  const Tool* tool = Find(name);
  if (!tool) {
    const Tool* best = nullptr;
    size_t best_distance = 3;  // suggest only close names
    for (const Tool& t : kTools) {
      const size_t d = EditDistance(name, t.name);
      if (d < best_distance) best = &t, best_distance = d;
    }
    if (best)
      std::fprintf(stderr, "nimbo: error: unknown tool '%s' (did you mean '%s'?)\n", name.c_str(), best->name);
    else
      std::fprintf(stderr, "nimbo: error: unknown tool '%s'\n", name.c_str());
    return 2;
  }
  const std::string program = ToolDirectory() + "/" + tool->name;
  std::vector<char*> args;
  args.push_back(const_cast<char*>(tool->name));
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(program.c_str(), args.data());
  std::fprintf(stderr, "nimbo: error: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 2;
}
