#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "error.h"

namespace nimbo {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// Written bytes are sent to the disk in pieces of at least this size while
// the rest is being made: large enough to keep the file in few extents,
// small enough that the disk starts early.
constexpr uint64_t kWritebackPiece = uint64_t{8} << 20;

// Temporaries that exist right now, for the signal handler. Fixed storage so
// the handler touches no heap.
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

std::string Reason(int err) { return std::strerror(err); }

// Why access was refused, in the words the user sees.
std::string Refusal(int err) {
  if (err == EACCES || err == EPERM) return "permission denied";
  return Reason(err);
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
    if (n < 0) throw FileError(target, "cannot read link: " + Reason(errno));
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

// Makes a completed rename durable; the file is in place already, so a
// failure here is not reported.
void SyncFolder(const std::string& folder) {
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

}  // namespace

void CheckReplaceable(const std::string& target) {
  const std::string final_path = ResolveLinks(target);
  struct stat st {};
  const bool exists = stat(final_path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw FileError(target, "is a directory");
  if (NameOf(final_path).empty()) throw FileError(target, "no file name");
  const std::string folder = FolderOf(final_path);
  struct stat folder_st {};
  if (stat(folder.c_str(), &folder_st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw FileError(target, "folder does not exist");
    throw FileError(target, Refusal(err));
  }
  if (!S_ISDIR(folder_st.st_mode)) throw FileError(target, folder + " is not a folder");
  int err = 0;
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw FileError(target, Refusal(errno));
  if (exists && !MayWrite(final_path, &err)) throw FileError(target, Refusal(err));
}

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
  final_ = ResolveLinks(target);
  struct stat st {};
  const bool exists = stat(final_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw FileError(target, "is a directory");
  const std::string folder = FolderOf(final_);
  const std::string name = NameOf(final_);
  if (name.empty()) throw FileError(target, "no file name");
  std::string pattern = (folder == "/" ? "" : folder) + "/." + name + ".tmp-XXXXXX";
  if (final_.find('/') == std::string::npos) pattern = "." + name + ".tmp-XXXXXX";
  InstallSignalCleanup();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT) throw FileError(target, "folder does not exist");
    throw FileError(target, "cannot create file: " + Reason(err));
  }
  temp_ = pattern;
  slot_ = Claim(temp_);
  int err = 0;
  if (exists && !MayWrite(final_, &err)) {
    Discard();  // no destructor runs for a throwing constructor
    throw FileError(target, Refusal(err));
  }
  // mkostemp makes the file private. A replaced file's mode (and, as root,
  // owner and group, set first: chown clears set-id bits) carries over; a
  // new file gets the mode a plain create would.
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
  if (slot_ >= 0) g_slot_used[slot_].store(false);
  slot_ = -1;
}

void AtomicFile::WriteAll(const char* p, size_t left) {
  while (left > 0) {
    // At most a buffer a call: one huge write from a mapped input is slower
    // than the same bytes in 1 MiB calls, and writeback starts in between.
    const ssize_t n = ::write(fd_, p, std::min(left, kBufferSize));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(target_, "write failed: " + Reason(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
    // Starts writing back what is complete, so that the fsync in Commit
    // finds most of the file on its way to the disk already instead of
    // starting it all then. Only a start: nothing waits here, and a failure
    // of the writeback stays recorded for fsync to report (it is not
    // consumed without SYNC_FILE_RANGE_WAIT_*), so the result can be ignored.
    if (written_ - unsent_ >= kWritebackPiece) {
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

void AtomicFile::Commit() {
  Flush();
  // On disk before the rename: a crash must not leave the new name on a
  // file whose blocks never arrived.
  if (fsync(fd_) != 0 && errno != EINVAL) throw FileError(target_, "write failed: " + Reason(errno));
  if (close(fd_) != 0) {
    fd_ = -1;
    throw FileError(target_, "write failed: " + Reason(errno));
  }
  fd_ = -1;
  if (rename(temp_.c_str(), final_.c_str()) != 0)
    throw FileError(target_, "cannot replace file: " + Reason(errno));
  temp_.clear();
  if (slot_ >= 0) g_slot_used[slot_].store(false);
  slot_ = -1;
  SyncFolder(FolderOf(final_));
}

}  // namespace nimbo
