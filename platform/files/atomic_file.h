// Atomic replacement of a file: content goes to a temporary file in the
// target's folder, which Commit() puts in place of the target. Until then
// the target is untouched, and a run that ends early leaves no temporary:
// where the file system allows it the temporary has no name at all
// (O_TMPFILE) and vanishes with the process, even one killed by SIGKILL;
// elsewhere it is a hidden ".<name>.tmp-XXXXXX", removed by a destroyed,
// uncommitted AtomicFile and by SIGINT, SIGTERM or SIGHUP arriving meanwhile.
// At Commit an unnamed temporary is linked in under the target's name when
// there is no file yet, else under a hidden name renamed over the target at
// once (a link cannot replace a name).
//
// What users rely on survives the replacement: the new file takes the
// permission bits of the file it replaces (and its owner and group when we
// run as root); a new file gets 0666 less the umask. A symbolic link at the
// target is written through: the chain of links is followed (a dangling
// link too; at most 40 links) and the final file is replaced, so the links
// stay links. The temporary is flushed to disk before it is put in place and
// the folder after, so a crash leaves either the old file or the new one.
// Writing back to disk starts while the content is still being written, a
// few MiB at a time, so that little is left for the flush at Commit. With
// NIMBO_NO_SYNC=1 in the environment nothing is flushed (scratch files): the
// replacement stays atomic for other processes, but a crash of the machine
// may lose the new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbo {

struct ReadyFile;

class AtomicFile {
 public:
  // Creates the temporary next to the file target names (after links).
  // Throws Error naming target when the folder is missing or not writable,
  // target is a folder or not a regular file, an existing target may not be
  // written by us ("permission denied"), or a chain of links is too long.
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes (buffered; the file is written in whole buffers at
  // offsets that are multiples of the buffer's size). Throws Error on a
  // failed write (e.g. disk full, or "File too large" beyond a file-size
  // limit).
  void Write(const void* data, size_t size);
  // Flushes the content to disk and puts it in place of the target -- or,
  // while commits are deferred (DeferredCommits), holds it ready to be put
  // in place later. Throws Error; the target is untouched then.
  void Commit();
  // Removes the temporary without touching the target. Never throws.
  void Discard() noexcept;

 private:
  friend void CommitPair(AtomicFile& data, AtomicFile& header);
  void Flush();
  void WriteAll(const char* data, size_t size);
  // Flushes, syncs and hands over the temporary; this object is empty after.
  ReadyFile Ready();

  std::string target_;  // as the caller named it, for messages
  std::string final_;   // the file replaced: target_ after links
  std::string temp_;    // a named temporary; empty for an unnamed one
  int fd_ = -1;
  int slot_ = -1;  // entry in the table the signal handler cleans up
  std::string buffer_;
  uint64_t written_ = 0;  // bytes handed to the file so far
  uint64_t unsent_ = 0;   // where the bytes not yet sent to the disk start
};

// Commits the two files of a .hdr/.img pair as one: both are flushed to
// disk before either is put in place, so a failed write (disk full, a
// file-size limit, an I/O error) changes neither. Then the old header is
// removed before the data file is replaced, and the new header is put in
// place last: a run killed in between leaves a data file without a header,
// which every reader refuses, never an old header over new voxels (or a new
// header over old ones) that would read as an image. Deferred like Commit.
// Throws Error.
void CommitPair(AtomicFile& data, AtomicFile& header);

// While an object of this class lives, Commit and CommitPair put nothing in
// place: the files are flushed to disk and held ready until Commit() below,
// and discarded (targets untouched) if it is never called. RunTool defers so
// that a run whose standard output fails changes no file. One at a time.
class DeferredCommits {
 public:
  DeferredCommits();
  ~DeferredCommits();
  DeferredCommits(const DeferredCommits&) = delete;
  DeferredCommits& operator=(const DeferredCommits&) = delete;
  // Puts the held files in place, in the order they were committed. Throws
  // Error; files after the failing one are discarded.
  void Commit();
};

// Checks, before any work is done, that target could be replaced: throws
// FileError(target, reason) when its folder does not exist ("folder does not
// exist"), is not a folder ("<folder> is not a folder") or may not be written
// ("permission denied"), when target (after links) is a folder ("is a
// directory"), something other than a regular file, such as a device or a
// fifo ("not a regular file"), or an existing file we may not write
// ("permission denied"), or when a chain of links is too long. Permissions
// are judged with the effective ids, so root passes where root may write.
void CheckReplaceable(const std::string& target);

// Throws FileError(output, "is the same file as the input <input>; give the
// output another name") when both name one existing file (same device and
// inode: through links, hard links too), which writing output would replace
// while it is read. Never throws otherwise.
void CheckNotSameFile(const std::string& output, const std::string& input);

// The bytes a new file at target (links followed) may still take on its
// file system: its free blocks open to every user, as df shows them.
// UINT64_MAX when the file system does not say. Never throws.
uint64_t FreeSpaceFor(const std::string& target);

// Takes an exclusive advisory lock (flock) on the file at path (links
// followed), waiting while another run holds it, so that runs rewriting one
// file in place take turns. The lock lasts as long as the innermost
// RewriteLocks of this thread, or to the end of the process without one.
// When the holder replaced the file meanwhile, the new file is locked
// instead, so the file read afterwards is the one locked. Does nothing for a
// file that cannot be opened (its reader reports why). Never throws.
void LockForRewrite(const std::string& path);

// Holds the locks LockForRewrite takes on this thread while it lives and
// releases them (closes their descriptors) when it ends. RunTool holds one
// for a whole run, commits included, so that a process running one tool
// after another (the Python package) keeps no lock and no descriptor of a
// file past its run, whether the run succeeded or failed.
class RewriteLocks {
 public:
  RewriteLocks();
  ~RewriteLocks();
  RewriteLocks(const RewriteLocks&) = delete;
  RewriteLocks& operator=(const RewriteLocks&) = delete;

 private:
  friend void LockForRewrite(const std::string& path);
  std::vector<int> fds_;  // the locked files' descriptors
  RewriteLocks* outer_;
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGBUS (a mapped input cut short, which
// is also reported on stderr) remove the named temporaries of unfinished
// AtomicFiles before the process ends by the signal, and ignores SIGXFSZ,
// so that a write beyond a file-size limit fails as an error ("File too
// large") instead of ending the process. Handlers others have set are kept.
// Called by AtomicFile and before an input is mapped; safe to call again.
// Never throws.
void InstallSignalCleanup();

}  // namespace nimbo
