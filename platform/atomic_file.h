// Atomic replacement of a file: content goes to a temporary file in the
// target's folder, which Commit() renames over the target. Until then the
// target is untouched; a destroyed, uncommitted AtomicFile removes its
// temporary, and so does SIGINT, SIGTERM or SIGHUP arriving meanwhile.
#pragma once

#include <cstddef>
#include <string>

namespace nimbo {

class AtomicFile {
 public:
  // Creates the temporary next to target. Throws Error naming target when the
  // folder is missing or not writable, or target is a folder.
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes (buffered). Throws Error on a failed write (e.g. disk full).
  void Write(const void* data, size_t size);
  // Flushes, closes and renames the temporary over the target. Throws Error.
  void Commit();
  // Removes the temporary without touching the target. Never throws.
  void Discard() noexcept;

 private:
  void Flush();
  void WriteAll(const char* data, size_t size);

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;  // entry in the table the signal handler cleans up
  std::string buffer_;
};

}  // namespace nimbo
