// Replacing files: what a replaced file keeps (mode, owner, links), the
// checks made before any work, and clean-up when a signal arrives.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "child_process.h"
#include "error.h"
#include "image.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/nimbo-unit-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Replaces target with bytes through an AtomicFile.
void Replace(const std::string& target, const std::string& bytes) {
  nimbo::AtomicFile file(target);
  file.Write(bytes.data(), bytes.size());
  file.Commit();
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// In a child: drops root to nobody (when root), so that permission bits bind.
bool BecomeNobody() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

}  // namespace

// A replaced file keeps its permission bits; a new file gets 0666 less the
// umask.
TEST(AtomicFile, ReplacedFileKeepsItsMode) {
  TempDir dir;
  for (mode_t mode : {0600, 0640, 0755, 0604, 0444}) {
    const std::string path = dir / "kept";
    Put(path, "old");
    chmod(path.c_str(), mode);
    if (mode == 0444 && geteuid() != 0) continue;  // only root may replace it
    Replace(path, "new");
    EXPECT_EQ("new", Contents(path));
    EXPECT_EQ(mode, ModeOf(path)) << std::oct << "expected mode " << mode << ", got " << ModeOf(path);
    fs::remove(path);
  }
  for (mode_t mask : {022, 077, 002}) {
    const std::string path = dir / "new";
    const mode_t old = umask(mask);
    Replace(path, "new");
    umask(old);
    const mode_t want = 0666 & ~mask;
    EXPECT_EQ(want, ModeOf(path)) << std::oct << "umask " << mask << ": expected " << want << ", got "
                                  << ModeOf(path);
    fs::remove(path);
  }
}

// As root, a replaced file keeps its owner and group too (with its mode).
TEST(AtomicFile, RootKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const std::string path = dir / "owned";
  Put(path, "old");
  ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
  chmod(path.c_str(), 0640);
  Replace(path, "new");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ(kNobody, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// A symbolic link at the target is written through: the chain is followed
// (relative targets from the link's folder, dangling ends too), the final
// file is replaced, the links stay as they were, and no temporary remains.
TEST(AtomicFile, LinksAreWrittenThrough) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> link text, under links/
    bool final_exists;
  } rows[] = {
      {"absolute", {{"l.nii", "@/real/scan.nii"}}, true},
      {"relative, other folder", {{"l.nii", "../real/scan.nii"}}, true},
      {"chain", {{"l.nii", "m.nii"}, {"m.nii", "../real/scan.nii"}}, true},
      {"dangling", {{"l.nii", "../real/scan.nii"}}, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    fs::create_directory(dir / "links");
    fs::create_directory(dir / "real");
    const std::string final_path = dir / "real/scan.nii";
    if (row.final_exists) {
      Put(final_path, "old");
      chmod(final_path.c_str(), 0600);
    }
    for (const auto& [name, text] : row.links) {
      const std::string target = text[0] == '@' ? dir.path() + text.substr(1) : text;
      fs::create_symlink(target, dir / ("links/" + name));
    }
    Replace(dir / "links/l.nii", "new");
    EXPECT_EQ("new", Contents(final_path)) << row.name;
    if (row.final_exists) {
      EXPECT_EQ(0600u, ModeOf(final_path)) << row.name;
    }
    for (const auto& [name, text] : row.links) {
      const std::string link = dir / ("links/" + name);
      EXPECT_TRUE(fs::is_symlink(link)) << row.name << ": " << name << " is no longer a link";
      const std::string target = text[0] == '@' ? dir.path() + text.substr(1) : text;
      EXPECT_EQ(target, fs::read_symlink(link).string()) << row.name;
    }
    EXPECT_EQ(std::vector<std::string>{"scan.nii"}, Names(dir / "real")) << row.name;
    EXPECT_EQ(row.links.size(), Names(dir / "links").size()) << row.name;
  }
}

// A chain of 40 links is followed; 41, or a loop, is an error naming the
// target, and nothing is written.
TEST(AtomicFile, TooManyLinksIsAnError) {
  TempDir dir;
  for (int i = 0; i < 41; ++i)
    fs::create_symlink("l" + std::to_string(i + 1), dir / ("l" + std::to_string(i)));
  Replace(dir / "l1", "end");  // l1 .. l40 links, l41 the file
  EXPECT_EQ("end", Contents(dir / "l41"));
  EXPECT_EQ(dir / "l0" + ": too many levels of symbolic links", ErrorOf([&] { Replace(dir / "l0", "x"); }));
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_EQ(dir / "loop-a" + ": too many levels of symbolic links",
            ErrorOf([&] { nimbo::CheckReplaceable(dir / "loop-a"); }));
  EXPECT_EQ(44u, Names(dir.path()).size());  // 41 links, the file, the loop
}

// CheckReplaceable refuses what a write would fail on, with the target and
// the reason, and passes what it would replace.
TEST(CheckReplaceable, RefusalsAndPasses) {
  TempDir dir;
  fs::create_directory(dir / "folder.nii");
  Put(dir / "file", "x");
  Put(dir / "old.nii", "x");
  fs::create_symlink("folder.nii", dir / "to-folder.nii");
  fs::create_symlink("nowhere/x.nii", dir / "dangling-missing.nii");
  fs::create_symlink("fresh.nii", dir / "dangling.nii");
  const struct {
    std::string target, reason;  // reason "": passes
  } rows[] = {
      {dir / "missing/out.nii", "folder does not exist"},
      {dir / "file/out.nii", dir / "file" + " is not a folder"},
      {dir / "folder.nii", "is a directory"},
      {dir / "to-folder.nii", "is a directory"},
      {dir / "dangling-missing.nii", "folder does not exist"},
      {dir / "new.nii", ""},
      {dir / "old.nii", ""},
      {dir / "dangling.nii", ""},
  };
  for (const auto& row : rows) {
    const std::string got = ErrorOf([&] { nimbo::CheckReplaceable(row.target); });
    EXPECT_EQ(row.reason.empty() ? "" : row.target + ": " + row.reason, got);
  }
  EXPECT_EQ((std::vector<std::string>{"dangling-missing.nii", "dangling.nii", "file", "folder.nii",
                                      "old.nii", "to-folder.nii"}),
            Names(dir.path()));
}

// Without root's rights, a read-only folder or file is refused as
// "permission denied", by CheckReplaceable and by AtomicFile, which leaves
// the file as it was and no temporary. Root may write either.
TEST(CheckReplaceable, PermissionDeniedWithoutRights) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  fs::create_directory(dir / "ro");
  Put(dir / "ro/kept.nii", "old");
  chmod((dir / "ro").c_str(), 0555);
  Put(dir / "read-only.nii", "old");
  chmod((dir / "read-only.nii").c_str(), 0444);
  const auto result = nimbo_test::RunInChild([&]() -> std::string {
    if (!BecomeNobody()) return "cannot become nobody";
    const struct {
      std::string target;
    } rows[] = {{dir / "ro/kept.nii"}, {dir / "ro/new.nii"}, {dir / "read-only.nii"}};
    for (const auto& row : rows) {
      const std::string want = row.target + ": permission denied";
      const std::string got = ErrorOf([&] { nimbo::CheckReplaceable(row.target); });
      if (got != want) return "CheckReplaceable: expected \"" + want + "\", got \"" + got + "\"";
    }
    const std::string want = dir / "read-only.nii" + ": permission denied";
    const std::string got = ErrorOf([&] { Replace(dir / "read-only.nii", "new"); });
    if (got != want) return "AtomicFile: expected \"" + want + "\", got \"" + got + "\"";
    return "";
  });
  EXPECT_EQ("", result.failure);
  EXPECT_EQ("old", Contents(dir / "read-only.nii"));
  EXPECT_EQ((std::vector<std::string>{"read-only.nii", "ro"}), Names(dir.path()));
  if (geteuid() == 0) {
    EXPECT_EQ("", ErrorOf([&] { nimbo::CheckReplaceable(dir / "read-only.nii"); }));
    EXPECT_EQ("", ErrorOf([&] { nimbo::CheckReplaceable(dir / "ro/kept.nii"); }));
  }
  chmod((dir / "ro").c_str(), 0755);  // so that the folder can be removed
}

// CheckOutputImagePath applies the ending rule and checks both files of a
// pair, naming the one that would fail.
TEST(CheckOutputImagePath, EndingAndBothFilesOfAPair) {
  TempDir dir;
  fs::create_directory(dir / "pair.img");
  const struct {
    std::string path, want;  // want "": passes
  } rows[] = {
      {dir / "out.nii", ""},
      {dir / "out.nii.gz", ""},
      {dir / "out.hdr", ""},
      {dir / "out.txt", dir / "out.txt" + ": unknown file type (the name must end in .nii, .nii.gz, .hdr or .img)"},
      {dir / "pair.hdr", dir / "pair.img" + ": is a directory"},
      {dir / "missing/out.img", dir / "missing/out.hdr" + ": folder does not exist"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.want, ErrorOf([&] { nimbo::CheckOutputImagePath(row.path); })) << row.path;
  EXPECT_EQ(std::vector<std::string>{"pair.img"}, Names(dir.path()));
}

// SIGTERM arriving while a temporary exists removes it; the target keeps
// its old content and the process still ends by that signal.
TEST(AtomicFile, SignalRemovesTheTemporary) {
  TempDir dir;
  Put(dir / "target.nii", "old");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;  // ignored here: it ends nothing
    const auto result = nimbo_test::RunInChild([&]() -> std::string {
      nimbo::AtomicFile file(dir / "target.nii");
      file.Write("new", 3);
      if (Names(dir.path()).size() != 2) return "no temporary next to the target";
      raise(sig);
      return "still running after signal " + std::to_string(sig);
    });
    EXPECT_EQ(sig, result.signal) << result.failure;
    EXPECT_EQ("old", Contents(dir / "target.nii"));
    EXPECT_EQ(std::vector<std::string>{"target.nii"}, Names(dir.path())) << "signal " << sig;
  }
}
