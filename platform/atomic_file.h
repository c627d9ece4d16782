// Atomic replacement of a file: content goes to a temporary file in the
// target's folder, which Commit() renames over the target. Until then the
// target is untouched; a destroyed, uncommitted AtomicFile removes its
// temporary, and so does SIGINT, SIGTERM or SIGHUP arriving meanwhile.
//
// What users rely on survives the replacement: the new file takes the
// permission bits of the file it replaces (and its owner and group when we
// run as root); a new file gets 0666 less the umask. A symbolic link at the
// target is written through: the chain of links is followed (a dangling
// link too; at most 40 links) and the final file is replaced, so the links
// stay links. The temporary is flushed to disk before the rename and the
// folder after it, so a crash leaves either the old file or the new one.
// Writing back to disk starts while the content is still being written, a
// few MiB at a time, so that little is left for the flush at Commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbo {

class AtomicFile {
 public:
  // Creates the temporary next to the file target names (after links).
  // Throws Error naming target when the folder is missing or not writable,
  // target is a folder, an existing target may not be written by us
  // ("permission denied"), or a chain of links is too long.
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes (buffered; the file is written in whole buffers at
  // offsets that are multiples of the buffer's size). Throws Error on a
  // failed write (e.g. disk full).
  void Write(const void* data, size_t size);
  // Flushes, closes and renames the temporary over the target. Throws Error.
  void Commit();
  // Removes the temporary without touching the target. Never throws.
  void Discard() noexcept;

 private:
  void Flush();
  void WriteAll(const char* data, size_t size);

  std::string target_;  // as the caller named it, for messages
  std::string final_;   // the file replaced: target_ after links
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;  // entry in the table the signal handler cleans up
  std::string buffer_;
  uint64_t written_ = 0;  // bytes handed to the file so far
  uint64_t unsent_ = 0;   // where the bytes not yet sent to the disk start
};

// Checks, before any work is done, that target could be replaced: throws
// FileError(target, reason) when its folder does not exist ("folder does not
// exist"), is not a folder ("<folder> is not a folder") or may not be written
// ("permission denied"), when target (after links) is a folder ("is a
// directory") or an existing file we may not write ("permission denied"), or
// when a chain of links is too long. Permissions are judged with the
// effective ids, so root passes where root may write.
void CheckReplaceable(const std::string& target);

// Makes SIGINT, SIGTERM, SIGHUP and SIGBUS (a mapped input cut short, which
// is also reported on stderr) remove the temporaries of unfinished
// AtomicFiles before the process ends by the signal. Handlers others have
// set are kept. Called by AtomicFile and before an input is mapped; safe to
// call again. Never throws.
void InstallSignalCleanup();

}  // namespace nimbo
