#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "error.h"

namespace nimbo {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// Temporaries that exist right now, for the signal handler. Fixed storage so
// the handler touches no heap.
constexpr int kSlots = 8;
char g_temp_paths[kSlots][PATH_MAX];
std::atomic<bool> g_slot_used[kSlots];

void RemoveTemporariesAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (g_slot_used[i].load()) unlink(g_temp_paths[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallSignalCleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_DFL) sigaction(sig, &action, nullptr);
  }
}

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

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw FileError(target, "is a directory");
  const std::string folder = FolderOf(target);
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) throw FileError(target, "no file name");
  std::string pattern = (folder == "/" ? "" : folder) + "/." + name + ".tmp-XXXXXX";
  if (slash == std::string::npos) pattern = "." + name + ".tmp-XXXXXX";
  InstallSignalCleanup();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT) throw FileError(target, "folder does not exist");
    throw FileError(target, "cannot create file: " + Reason(err));
  }
  temp_ = pattern;
  slot_ = Claim(temp_);
  // mkostemp makes the file private; give it the mode a plain create would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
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
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(target_, "write failed: " + Reason(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFile::Flush() {
  WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void AtomicFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  if (buffer_.size() + size > kBufferSize) Flush();
  if (size >= kBufferSize) {
    WriteAll(p, size);  // large block: no copy through the buffer
    return;
  }
  buffer_.append(p, size);
}

void AtomicFile::Commit() {
  Flush();
  if (close(fd_) != 0) {
    fd_ = -1;
    throw FileError(target_, "write failed: " + Reason(errno));
  }
  fd_ = -1;
  if (rename(temp_.c_str(), target_.c_str()) != 0)
    throw FileError(target_, "cannot replace file: " + Reason(errno));
  temp_.clear();
  if (slot_ >= 0) g_slot_used[slot_].store(false);
  slot_ = -1;
}

}  // namespace nimbo
