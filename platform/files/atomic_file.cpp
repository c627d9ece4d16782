#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "error.h"

namespace nimbo {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// Written bytes are sent to the disk in pieces of at least this size while
// the rest is being made: large enough to keep the file in few extents,
// small enough that the disk starts early.
constexpr uint64_t kWritebackPiece = uint64_t{8} << 20;

// Named temporaries that exist right now, for the signal handler. Fixed
// storage so the handler touches no heap.
constexpr int kSlots = 8;
char g_temp_paths[kSlots][PATH_MAX];
std::atomic<bool> g_slot_used[kSlots];

void RemoveTemporariesAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (g_slot_used[i].load()) unlink(g_temp_paths[i]);
  if (sig == SIGBUS) {
    // Large uncompressed inputs are mapped: one cut short by another program
    // while it is read ends the run here.
    static const char kMessage[] = ": error: an input file was cut short while it was being read\n";
    const char* tool = program_invocation_short_name;
    if (write(STDERR_FILENO, tool, strlen(tool)) < 0 || write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}


}  // namespace

void InstallSignalCleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) {
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_DFL) sigaction(sig, &action, nullptr);
  }
  // Beyond a file-size limit (ulimit -f) the kernel sends SIGXFSZ, which by
  // default ends the process with the temporary in place; ignored, the
  // write fails with EFBIG and is reported like a full disk.
  struct sigaction old {};
  sigaction(SIGXFSZ, nullptr, &old);
  if (old.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
}

namespace {

int Claim(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_slot_used[i].load()) {
      std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
      g_slot_used[i].store(true);
      return i;
    }
  }
  return -1;
}

void Release(int slot) {
  if (slot >= 0) g_slot_used[slot].store(false);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The hidden name a temporary of path takes: ".<name>.tmp-XXXXXX" in the
// same folder, the X for mkostemp or RandomizeName to fill.
std::string HiddenName(const std::string& path) {
  std::string hidden;
  if (path.find('/') != std::string::npos) {
    hidden = FolderOf(path);
    if (hidden != "/") hidden += '/';
  }
  hidden += '.';
  hidden += NameOf(path);
  hidden += ".tmp-XXXXXX";
  return hidden;
}

// Fills the trailing XXXXXX of a HiddenName with letters and digits.
void RandomizeName(std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t counter = 0;
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t v = static_cast<uint64_t>(now.tv_nsec) * 6364136223846793005u + static_cast<uint64_t>(getpid()) +
               (++counter << 32);
  for (size_t i = name.size() - 6; i < name.size(); ++i, v /= 62) name[i] = kChars[v % 62];
}

std::string Reason(int err) { return std::strerror(err); }

// The error of target when access to it was refused with err, in the words
// the user sees; EPERM (an immutable file, say) is the same refusal as EACCES.
[[nodiscard]] Error Refused(const std::string& target, int err) {
  if (err == EACCES || err == EPERM) return FileError(target, "permission denied", EACCES);
  return FileError(target, Reason(err), err);
}

// Links followed at most, as the kernel does for a path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// The file that path names after following a chain of symbolic links to its
// end, which need not exist (a dangling link). A relative link target is
// taken relative to the link's folder. Throws FileError(target, ...) for
// more than kMaxLinks links or an unreadable link.
std::string ResolveLinks(const std::string& target) {
  std::string path = target;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (hops == kMaxLinks) throw FileError(target, "too many levels of symbolic links");
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) {
      const int err = errno;
      throw FileError(target, "cannot read link: " + Reason(err), err);
    }
    if (n == 0 || n == PATH_MAX) throw FileError(target, "cannot read link: " + Reason(ENAMETOOLONG));
    link.resize(static_cast<size_t>(n));
    if (link[0] == '/' || path.find('/') == std::string::npos) {
      path = link;
    } else {
      const std::string folder = FolderOf(path);
      path = (folder == "/" ? "" : folder) + "/" + link;
    }
  }
}

// False when NIMBO_NO_SYNC is 1: files are still put in place atomically,
// but neither they nor their folders are flushed to disk. For intermediates
// in a scratch folder, which a crash of the machine may lose without harm
// and whose flushing would cost most on a shared file system.
bool Flushing() {
  static const bool flushing = [] {
    const char* value = std::getenv("NIMBO_NO_SYNC");
    return !(value != nullptr && std::strcmp(value, "1") == 0);
  }();
  return flushing;
}

// Makes a completed rename, link or removal durable; it has happened
// already, so a failure here is not reported.
void SyncFolder(const std::string& folder) {
  if (!Flushing()) return;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool MayWrite(const std::string& path, int* err) {
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  *err = errno;
  return false;
}

// Refuses an existing target (st after links) that cannot be replaced by
// its kind; returns for a regular file.
void CheckKind(const std::string& target, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) throw FileError(target, "is a directory", EISDIR);
  if (!S_ISREG(st.st_mode)) throw FileError(target, "is not a regular file");  // a device or fifo would lose its kind
}

// Whether an unnamed temporary (O_TMPFILE) can be given a name later: an
// unprivileged process links it through /proc/self/fd.
bool CanLinkUnnamed() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Gives the unnamed file open at fd the name path; false with *err set when
// the link fails (EEXIST when path exists).
bool LinkUnnamed(int fd, const std::string& path, int* err) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  *err = errno;
  return false;
}

}  // namespace

// A temporary flushed to disk and ready to be put in place of its target.
// Destroyed before that, it is removed and the target stays as it was.
struct ReadyFile {
  std::string target;      // as the caller named it, for messages
  std::string final_path;  // the file replaced
  std::string temp;        // a named temporary; empty while unnamed
  int fd = -1;             // an unnamed temporary's descriptor, open until linked
  int slot = -1;

  ReadyFile() = default;
  ReadyFile(ReadyFile&& other) noexcept { *this = std::move(other); }
  ReadyFile& operator=(ReadyFile&& other) noexcept {
    if (this == &other) return *this;
    Drop();
    target = std::move(other.target);
    final_path = std::move(other.final_path);
    temp = std::move(other.temp);
    other.temp.clear();
    std::swap(fd, other.fd);
    std::swap(slot, other.slot);
    return *this;
  }
  ~ReadyFile() { Drop(); }

  void Drop() noexcept {
    if (fd >= 0) close(fd);
    fd = -1;
    if (!temp.empty()) unlink(temp.c_str());
    temp.clear();
    Release(slot);
    slot = -1;
  }
};

namespace {

// Puts f in place of its target and makes that durable. An unnamed
// temporary is linked in under the target's name when none exists; else it
// gets a hidden name (the one moment a kill can leave a temporary behind)
// and is renamed over the target. Throws Error; f is then dropped by its
// owner, the target untouched.
void Publish(ReadyFile& f) {
  if (f.temp.empty()) {
    int err = 0;
    if (LinkUnnamed(f.fd, f.final_path, &err)) {
      close(f.fd);
      f.fd = -1;
      SyncFolder(FolderOf(f.final_path));
      return;
    }
    if (err != EEXIST) throw FileError(f.target, "cannot replace file: " + Reason(err), err);
    std::string hidden = HiddenName(f.final_path);
    for (int attempt = 0;; ++attempt) {
      RandomizeName(hidden);
      f.slot = Claim(hidden);  // a signal from here on removes it
      if (LinkUnnamed(f.fd, hidden, &err)) break;
      Release(f.slot);
      f.slot = -1;
      if (err != EEXIST || attempt == 100) throw FileError(f.target, "cannot replace file: " + Reason(err), err);
    }
    f.temp = hidden;
    close(f.fd);
    f.fd = -1;
  }
  if (rename(f.temp.c_str(), f.final_path.c_str()) != 0) {
    const int err = errno;
    throw FileError(f.target, "cannot replace file: " + Reason(err), err);
  }
  f.temp.clear();
  Release(f.slot);
  f.slot = -1;
  SyncFolder(FolderOf(f.final_path));
}

// Files committed together: one file, or a pair's data file and header.
struct Publication {
  std::vector<ReadyFile> files;
  bool pair = false;
};

void Publish(Publication& p) {
  if (p.pair) {
    // The old header goes first, durably, so that no moment shows it beside
    // new voxels; from here to the last link the pair has no header.
    ReadyFile& header = p.files[1];
    if (unlink(header.final_path.c_str()) == 0) {
      SyncFolder(FolderOf(header.final_path));
    } else if (errno != ENOENT) {
      const int err = errno;
      throw FileError(header.target, "cannot replace file: " + Reason(err), err);
    }
  }
  for (ReadyFile& f : p.files) Publish(f);
}

thread_local bool g_deferring = false;
// Per thread: tools run in process (the Python package) defer their own commits.
thread_local std::vector<Publication> g_held;  // while deferring, in the order committed

void Submit(Publication p) {
  if (g_deferring)
    g_held.push_back(std::move(p));
  else
    Publish(p);
}

}  // namespace

void CheckReplaceable(const std::string& target) {
  const std::string final_path = ResolveLinks(target);
  struct stat st {};
  const bool exists = stat(final_path.c_str(), &st) == 0;
  if (exists) CheckKind(target, st);
  if (NameOf(final_path).empty()) throw FileError(target, "no file name");
  const std::string folder = FolderOf(final_path);
  struct stat folder_st {};
  if (stat(folder.c_str(), &folder_st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw FileError(target, "folder does not exist", ENOENT);
    throw Refused(target, err);
  }
  if (!S_ISDIR(folder_st.st_mode)) throw FileError(target, folder + " is not a folder");
  int err = 0;
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) throw Refused(target, errno);
  if (exists && !MayWrite(final_path, &err)) throw Refused(target, err);
}

void CheckNotSameFile(const std::string& output, const std::string& input) {
  struct stat out {}, in {};
  if (stat(output.c_str(), &out) == 0 && stat(input.c_str(), &in) == 0 && out.st_dev == in.st_dev &&
      out.st_ino == in.st_ino)
    throw FileError(output, "is the same file as the input " + input + "; give the output another name");
}

namespace {
// The innermost lock scope of this thread; none outside a run.
thread_local RewriteLocks* g_lock_scope = nullptr;
}  // namespace

RewriteLocks::RewriteLocks() : outer_(g_lock_scope) { g_lock_scope = this; }

RewriteLocks::~RewriteLocks() {
  for (int fd : fds_) close(fd);  // closing the last descriptor of a file releases its flock
  g_lock_scope = outer_;
}

uint64_t FreeSpaceFor(const std::string& target) {
  std::string folder;
  try {
    folder = FolderOf(ResolveLinks(target));
  } catch (const Error&) {
    return UINT64_MAX;  // a chain of links the write itself reports
  }
  struct statvfs fs {};
  // A file system that counts no blocks at all (some virtual ones) says nothing.
  if (statvfs(folder.c_str(), &fs) != 0 || fs.f_blocks == 0) return UINT64_MAX;
  // The blocks any user may take, as df shows them: the blocks a file
  // system keeps back may be for another user than root, which statvfs does
  // not tell.
  const uint64_t block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_bavail), block, &bytes)) return UINT64_MAX;
  return bytes;
}

void LockForRewrite(const std::string& path) {
  // A few rounds at most: each one follows a replacement by another run.
  for (int round = 0; round < 64; ++round) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held {}, now {};
    if (locked != 0 || fstat(fd, &held) != 0) {
      close(fd);
      return;
    }
    if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      // The descriptor stays open while the lock is held: to the end of the
      // scope, or of the process without one.
      if (g_lock_scope) g_lock_scope->fds_.push_back(fd);
      return;
    }
    close(fd);
  }
}

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
  final_ = ResolveLinks(target);
  struct stat st {};
  const bool exists = stat(final_.c_str(), &st) == 0;
  if (exists) CheckKind(target, st);
  const std::string folder = FolderOf(final_);
  if (NameOf(final_).empty()) throw FileError(target, "no file name");
  InstallSignalCleanup();
  // Unnamed where the file system allows it, so that nothing is left behind
  // whatever ends the process; else a hidden name that cleanup removes.
  if (CanLinkUnnamed()) fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    std::string pattern = HiddenName(final_);
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      if (err == ENOENT) throw FileError(target, "folder does not exist", ENOENT);
      throw FileError(target, "cannot create file: " + Reason(err), err);
    }
    temp_ = pattern;
    slot_ = Claim(temp_);
  }
  int err = 0;
  if (exists && !MayWrite(final_, &err)) {
    Discard();  // no destructor runs for a throwing constructor
    throw Refused(target, err);
  }
  // The temporary is private. A replaced file's mode (and, as root, owner
  // and group, set first: chown clears set-id bits) carries over; a new file
  // gets the mode a plain create would.
  if (exists) {
    if (geteuid() == 0 && fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Not every file system keeps owners; the mode still carries over.
    }
    fchmod(fd_, st.st_mode & 07777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
  buffer_.reserve(kBufferSize);
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  Release(slot_);
  slot_ = -1;
}

void AtomicFile::WriteAll(const char* p, size_t left) {
  while (left > 0) {
    // At most a buffer a call: one huge write from a mapped input is slower
    // than the same bytes in 1 MiB calls, and writeback starts in between.
    const ssize_t n = ::write(fd_, p, std::min(left, kBufferSize));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw FileError(target_, "write failed: " + Reason(err), err);
    }
    p += n;
    left -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
    // Starts writing back what is complete, so that the fsync in Commit
    // finds most of the file on its way to the disk already instead of
    // starting it all then. Only a start: nothing waits here, and a failure
    // of the writeback stays recorded for fsync to report (it is not
    // consumed without SYNC_FILE_RANGE_WAIT_*), so the result can be ignored.
    if (Flushing() && written_ - unsent_ >= kWritebackPiece) {
      sync_file_range(fd_, static_cast<off_t>(unsent_), static_cast<off_t>(written_ - unsent_),
                      SYNC_FILE_RANGE_WRITE);
      unsent_ = written_;
    }
  }
}

void AtomicFile::Flush() {
  WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void AtomicFile::Write(const void* data, size_t size) {
  // Whole buffers at offsets that are multiples of the buffer's size: the
  // page cache takes aligned 1 MiB writes in large pieces, which are cheaper
  // to fill, write back and free than the same bytes cut anywhere.
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (buffer_.empty() && size >= kBufferSize) {
      const size_t whole = size - size % kBufferSize;
      WriteAll(p, whole);  // no copy through the buffer
      p += whole;
      size -= whole;
      continue;
    }
    const size_t take = std::min(size, kBufferSize - buffer_.size());
    buffer_.append(p, take);
    p += take;
    size -= take;
    if (buffer_.size() == kBufferSize) Flush();
  }
}

ReadyFile AtomicFile::Ready() {
  Flush();
  // On disk before it gets the target's name: a crash must not leave that
  // name on a file whose blocks never arrived.
  if (Flushing() && fsync(fd_) != 0 && errno != EINVAL) {
    const int err = errno;
    throw FileError(target_, "write failed: " + Reason(err), err);
  }
  if (!temp_.empty()) {
    // A named temporary is closed now (some file systems report write
    // errors only then); an unnamed one stays open until it is linked.
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
      const int err = errno;
      throw FileError(target_, "write failed: " + Reason(err), err);
    }
  }
  ReadyFile f;
  f.target = target_;
  f.final_path = final_;
  f.temp = std::move(temp_);
  temp_.clear();
  f.fd = fd_;
  fd_ = -1;
  f.slot = slot_;
  slot_ = -1;
  return f;
}

void AtomicFile::Commit() {
  Publication p;
  p.files.push_back(Ready());
  Submit(std::move(p));
}

void CommitPair(AtomicFile& data, AtomicFile& header) {
  Publication p;
  p.pair = true;
  p.files.push_back(data.Ready());
  p.files.push_back(header.Ready());  // a failure drops the data file too
  Submit(std::move(p));
}

DeferredCommits::DeferredCommits() { g_deferring = true; }

DeferredCommits::~DeferredCommits() {
  g_deferring = false;
  g_held.clear();  // never committed: removed, targets untouched
}

void DeferredCommits::Commit() {
  g_deferring = false;
  std::vector<Publication> held = std::move(g_held);
  g_held.clear();
  for (Publication& p : held) Publish(p);
}

}  // namespace nimbo
