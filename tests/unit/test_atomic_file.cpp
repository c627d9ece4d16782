// Replacing files: what a replaced file keeps (mode, owner, links), the
// checks made before any work, and clean-up when a signal arrives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "child_process.h"
#include "error.h"
#include "image.h"
#include "image_writer.h"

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

// In a child: makes the kernel refuse unnamed temporaries (an open with
// O_TMPFILE fails with EOPNOTSUPP), as some file systems do. False where
// this cannot be arranged.
bool RefuseUnnamedTemporaries() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The low half of openat's flags (args[2]; both machines are little-endian).
  constexpr uint32_t kFlags = offsetof(struct seccomp_data, args) + 2 * sizeof(uint64_t);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_TMPFILE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  const int fd = open("/tmp", O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
  return fd < 0 && errno == EOPNOTSUPP;
}

// The errno value of the error f throws (0 for a fault of no kind callers
// tell apart), or -1 when it throws none.
template <class F>
int KindOf(F f) {
  try {
    f();
  } catch (const nimbo::Error& e) {
    return e.error_number();
  }
  return -1;
}

// Whether a name in names is a hidden temporary of name.
bool HasTemporaryOf(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n.rfind("." + name + ".tmp-", 0) == 0) return true;
  return false;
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

// CheckReplaceable refuses what a write would fail on, with the target, the
// reason and its kind as an errno value, and passes what it would replace.
TEST(CheckReplaceable, RefusalsAndPasses) {
  TempDir dir;
  fs::create_directory(dir / "folder.nii");
  Put(dir / "file", "x");
  Put(dir / "old.nii", "x");
  fs::create_symlink("folder.nii", dir / "to-folder.nii");
  fs::create_symlink("nowhere/x.nii", dir / "dangling-missing.nii");
  fs::create_symlink("fresh.nii", dir / "dangling.nii");
  ASSERT_EQ(0, mkfifo((dir / "fifo.nii").c_str(), 0644));
  fs::create_symlink("fifo.nii", dir / "to-fifo.nii");
  fs::create_symlink("/dev/null", dir / "to-null.nii");
  const struct {
    std::string target, reason;  // reason "": passes
    int kind;
  } rows[] = {
      {dir / "missing/out.nii", "folder does not exist", ENOENT},
      {dir / "file/sub/out.nii", "folder does not exist", ENOENT},
      {dir / "file/out.nii", dir / "file" + " is not a folder", 0},
      {dir / "folder.nii", "is a directory", EISDIR},
      {dir / "to-folder.nii", "is a directory", EISDIR},
      {dir / "dangling-missing.nii", "folder does not exist", ENOENT},
      {dir / "fifo.nii", "is not a regular file", 0},
      {dir / "to-fifo.nii", "is not a regular file", 0},
      {dir / "to-null.nii", "is not a regular file", 0},
      {"/dev/null", "is not a regular file", 0},
      {dir / "new.nii", "", -1},
      {dir / "old.nii", "", -1},
      {dir / "dangling.nii", "", -1},
  };
  for (const auto& row : rows) {
    const std::string got = ErrorOf([&] { nimbo::CheckReplaceable(row.target); });
    EXPECT_EQ(row.reason.empty() ? "" : row.target + ": " + row.reason, got);
    EXPECT_EQ(row.kind, KindOf([&] { nimbo::CheckReplaceable(row.target); })) << row.target;
  }
  EXPECT_EQ((std::vector<std::string>{"dangling-missing.nii", "dangling.nii", "fifo.nii", "file", "folder.nii",
                                      "old.nii", "to-fifo.nii", "to-folder.nii", "to-null.nii"}),
            Names(dir.path()));
}

// AtomicFile refuses what CheckReplaceable refuses by kind, and leaves it
// as it was: a fifo stays a fifo, a device a device, a link a link.
TEST(AtomicFile, TargetThatIsNotARegularFileIsRefused) {
  TempDir dir;
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));
  fs::create_symlink("fifo", dir / "to-fifo");
  fs::create_symlink("/dev/null", dir / "to-null");
  const struct {
    std::string target;
    fs::file_type kind;  // of the file at the end of the links, before and after
  } rows[] = {
      {dir / "fifo", fs::file_type::fifo},
      {dir / "to-fifo", fs::file_type::fifo},
      {dir / "to-null", fs::file_type::character},
      {"/dev/null", fs::file_type::character},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.target + ": is not a regular file", ErrorOf([&] { Replace(row.target, "new"); }));
    EXPECT_EQ(row.kind, fs::status(row.target).type()) << row.target;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "to-null"));
  EXPECT_EQ((std::vector<std::string>{"fifo", "to-fifo", "to-null"}), Names(dir.path()));
}

// An output that is the same file as an input, by any name (the same path,
// a symbolic or a hard link, either file of a pair), is refused naming both;
// other files pass, a missing output too.
TEST(CheckOutputIsNotInput, SameFileByAnyName) {
  TempDir dir;
  Put(dir / "in.nii", "scan");
  Put(dir / "other.nii", "other");
  Put(dir / "pair.hdr", "header");
  Put(dir / "pair.img", "voxels");
  fs::create_symlink("in.nii", dir / "link.nii");
  fs::create_hard_link(dir / "in.nii", dir / "hard.nii");
  fs::create_symlink("in.nii", dir / "out.img");  // the data file of out.hdr is the scan
  const struct {
    std::string output, input, named_output, named_input;  // named_*: "" when it passes
  } rows[] = {
      {dir / "in.nii", dir / "in.nii", dir / "in.nii", dir / "in.nii"},
      {dir / "link.nii", dir / "in.nii", dir / "link.nii", dir / "in.nii"},
      {dir / "in.nii", dir / "link.nii", dir / "in.nii", dir / "link.nii"},
      {dir / "hard.nii", dir / "in.nii", dir / "hard.nii", dir / "in.nii"},
      {dir / "out.hdr", dir / "in.nii", dir / "out.img", dir / "in.nii"},
      {dir / "pair.img", dir / "pair.hdr", dir / "pair.hdr", dir / "pair.hdr"},
      {dir / "pair.nii", dir / "pair.img", "", ""},
      {dir / "other.nii", dir / "in.nii", "", ""},
      {dir / "new.nii", dir / "in.nii", "", ""},
      {dir / "in.nii", dir / "missing.nii", "", ""},
  };
  for (const auto& row : rows) {
    const std::string want = row.named_output.empty() ? ""
                                                      : row.named_output + ": is the same file as the input " +
                                                            row.named_input + "; give the output another name";
    EXPECT_EQ(want, ErrorOf([&] { nimbo::CheckOutputIsNotInput(row.output, row.input); }))
        << row.output << " <- " << row.input;
  }
}

// Without root's rights, a read-only folder or file is refused as
// "permission denied" (EACCES), by CheckReplaceable and by AtomicFile, which
// leaves the file as it was and no temporary. Root may write either.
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
      if (KindOf([&] { nimbo::CheckReplaceable(row.target); }) != EACCES) return "CheckReplaceable: not EACCES";
    }
    const std::string want = dir / "read-only.nii" + ": permission denied";
    const std::string got = ErrorOf([&] { Replace(dir / "read-only.nii", "new"); });
    if (got != want) return "AtomicFile: expected \"" + want + "\", got \"" + got + "\"";
    if (KindOf([&] { Replace(dir / "read-only.nii", "new"); }) != EACCES) return "AtomicFile: not EACCES";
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

// SIGTERM arriving while a named temporary exists removes it; the target
// keeps its old content and the process still ends by that signal.
TEST(AtomicFile, SignalRemovesTheTemporary) {
  TempDir dir;
  Put(dir / "target.nii", "old");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;  // ignored here: it ends nothing
    const auto result = nimbo_test::RunInChild([&]() -> std::string {
      // A named temporary, as where the file system refuses unnamed ones.
      if (!RefuseUnnamedTemporaries()) return "cannot refuse unnamed temporaries here";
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

// Where the file system allows it the temporary has no name: nothing shows
// beside the target while it is written, and a process killed by SIGKILL,
// which no handler sees, leaves nothing behind.
TEST(AtomicFile, KilledWriterLeavesNoTemporary) {
  TempDir dir;
  Put(dir / "target.nii", "old");
  const auto result = nimbo_test::RunInChild([&]() -> std::string {
    nimbo::AtomicFile file(dir / "target.nii");
    file.Write(std::string(3 << 20, 'x').data(), 3 << 20);
    if (Names(dir.path()) != std::vector<std::string>{"target.nii"}) return "a temporary shows beside the target";
    raise(SIGKILL);
    return "still running after SIGKILL";
  });
  EXPECT_EQ(SIGKILL, result.signal) << result.failure;
  EXPECT_EQ("old", Contents(dir / "target.nii"));
  EXPECT_EQ(std::vector<std::string>{"target.nii"}, Names(dir.path()));
}

// Where unnamed temporaries are refused, a hidden named one is used with
// the same guarantees: the mode carries over, a link is written through, a
// new file is made, and nothing is left after Commit or Discard.
TEST(AtomicFile, NamedTemporaryWhereUnnamedOnesAreRefused) {
  TempDir dir;
  Put(dir / "kept.nii", "old");
  chmod((dir / "kept.nii").c_str(), 0640);
  fs::create_symlink("kept.nii", dir / "link.nii");
  const auto result = nimbo_test::RunInChild([&]() -> std::string {
    if (!RefuseUnnamedTemporaries()) return "cannot refuse unnamed temporaries here";
    const struct {
      std::string target, file;  // file: what is replaced (after links)
      bool commit;
    } rows[] = {
        {dir / "kept.nii", "kept.nii", true},
        {dir / "link.nii", "kept.nii", true},
        {dir / "new.nii", "new.nii", true},
        {dir / "kept.nii", "kept.nii", false},
    };
    int round = 0;
    for (const auto& row : rows) {
      const std::string bytes = "content " + std::to_string(++round);
      const std::string before = fs::exists(dir / row.file) ? Contents(dir / row.file) : "";
      nimbo::AtomicFile file(row.target);
      file.Write(bytes.data(), bytes.size());
      if (!HasTemporaryOf(Names(dir.path()), row.file)) return row.target + ": no named temporary";
      if (row.commit)
        file.Commit();
      else
        file.Discard();
      if (Contents(dir / row.file) != (row.commit ? bytes : before)) return row.target + ": wrong content";
      if (HasTemporaryOf(Names(dir.path()), row.file)) return row.target + ": temporary left";
    }
    if (ModeOf(dir / "kept.nii") != 0640) return "mode not kept";
    if (!fs::is_symlink(dir / "link.nii")) return "the link was replaced";
    return "";
  });
  EXPECT_EQ("", result.failure);
  EXPECT_EQ((std::vector<std::string>{"kept.nii", "link.nii", "new.nii"}), Names(dir.path()));
}

// Beyond a file-size limit the write fails as an error ("File too large")
// rather than SIGXFSZ ending the process; the target stays, nothing is left.
TEST(AtomicFile, FileSizeLimitIsAnError) {
  TempDir dir;
  Put(dir / "target.nii", "old");
  const auto result = nimbo_test::RunInChild([&]() -> std::string {
    struct rlimit limit {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file sizes";
    const std::string want = dir / "target.nii" + ": write failed: File too large";
    const std::string got = ErrorOf([&] { Replace(dir / "target.nii", std::string(8192, 'x')); });
    return got == want ? "" : "expected \"" + want + "\", got \"" + got + "\"";
  });
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ("", result.failure);
  EXPECT_EQ("old", Contents(dir / "target.nii"));
  EXPECT_EQ(std::vector<std::string>{"target.nii"}, Names(dir.path()));
}

// A pair whose header cannot be written (here beyond a file-size limit that
// its voxels fit in) changes neither file: both are flushed before either is
// put in place. Without a fault the pair is replaced, header and voxels.
TEST(CommitPair, FailedHeaderChangesNeitherFile) {
  TempDir dir;
  Put(dir / "out.hdr", "old header");
  Put(dir / "out.img", "old voxels");
  const auto result = nimbo_test::RunInChild([&]() -> std::string {
    struct rlimit limit {512, 512};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file sizes";
    nimbo::AtomicFile data(dir / "out.img"), header(dir / "out.hdr");
    data.Write("new voxels", 10);
    const std::string big(1000, 'h');
    header.Write(big.data(), big.size());
    const std::string want = dir / "out.hdr" + ": write failed: File too large";
    const std::string got = ErrorOf([&] { nimbo::CommitPair(data, header); });
    return got == want ? "" : "expected \"" + want + "\", got \"" + got + "\"";
  });
  EXPECT_EQ("", result.failure);
  EXPECT_EQ("old header", Contents(dir / "out.hdr"));
  EXPECT_EQ("old voxels", Contents(dir / "out.img"));
  EXPECT_EQ((std::vector<std::string>{"out.hdr", "out.img"}), Names(dir.path()));
  nimbo::AtomicFile data(dir / "out.img"), header(dir / "out.hdr");
  data.Write("new voxels", 10);
  header.Write("new header", 10);
  nimbo::CommitPair(data, header);
  EXPECT_EQ("new header", Contents(dir / "out.hdr"));
  EXPECT_EQ("new voxels", Contents(dir / "out.img"));
  EXPECT_EQ((std::vector<std::string>{"out.hdr", "out.img"}), Names(dir.path()));
}

// While commits are deferred, committed files wait: the targets change only
// at DeferredCommits::Commit, in order, and stay as they were (no temporary
// left) when it is never called -- single files and pairs alike.
TEST(DeferredCommits, TargetsChangeOnlyWhenCommitted) {
  for (const bool commit : {true, false}) {
    TempDir dir;
    Put(dir / "a.nii", "old a");
    Put(dir / "p.hdr", "old header");
    Put(dir / "p.img", "old voxels");
    const std::vector<std::string> names{"a.nii", "b.nii", "p.hdr", "p.img"};
    {
      nimbo::DeferredCommits deferred;
      Replace(dir / "a.nii", "new a");
      Replace(dir / "b.nii", "new b");
      nimbo::AtomicFile data(dir / "p.img"), header(dir / "p.hdr");
      data.Write("new voxels", 10);
      header.Write("new header", 10);
      nimbo::CommitPair(data, header);
      EXPECT_EQ("old a", Contents(dir / "a.nii"));
      EXPECT_FALSE(fs::exists(dir / "b.nii"));
      EXPECT_EQ("old header", Contents(dir / "p.hdr"));
      EXPECT_EQ("old voxels", Contents(dir / "p.img"));
      if (commit) deferred.Commit();
    }
    EXPECT_EQ(commit ? "new a" : "old a", Contents(dir / "a.nii"));
    EXPECT_EQ(commit, fs::exists(dir / "b.nii"));
    if (commit) {
      EXPECT_EQ("new b", Contents(dir / "b.nii"));
    }
    EXPECT_EQ(commit ? "new header" : "old header", Contents(dir / "p.hdr"));
    EXPECT_EQ(commit ? "new voxels" : "old voxels", Contents(dir / "p.img"));
    EXPECT_EQ(commit ? names : (std::vector<std::string>{"a.nii", "p.hdr", "p.img"}), Names(dir.path()));
  }
  // Afterwards commits take effect at once again.
  TempDir dir;
  Replace(dir / "c.nii", "now");
  EXPECT_EQ("now", Contents(dir / "c.nii"));
}
