// The one error type of the suite.
//
// Library code anywhere throws nimbo::Error with a message meant for the user;
// RunTool (command.h) catches it once, prints "<tool>: error: <message>" and
// turns it into exit status 2. The library itself never prints.
//
// An error of a file (FileError) also carries, as data, the file it names
// and, for the faults callers tell apart (missing, not allowed, a folder),
// the errno value of that fault: a caller in process (the Python package)
// raises its own error types from them without reading the message.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}

  // The file the message names first ("<file>: <reason>"); "" for an error
  // that is no file's.
  const std::string& file() const { return file_; }
  // For an error of a file: ENOENT (the file or its folder does not exist),
  // EACCES (reading or writing it is not allowed) or EISDIR (a folder stands
  // where a file is needed); 0 for any other fault.
  int error_number() const { return error_number_; }

 private:
  friend Error FileError(const std::string& path, const std::string& reason);

  std::string file_;
  int error_number_ = 0;
};

// Returns an Error whose message reads "<path>: <reason>", with file() path
// and error_number() the fault the reason states: the system's words for it
// (strerror of ENOENT, EACCES, EISDIR) or the platform's own ("folder does
// not exist", "permission denied", "is a directory"), as the reason or as
// its last part after ": " ("write failed: Permission denied"). Marked
// nodiscard so that a forgotten `throw` in front of it is a compiler warning.
[[nodiscard]] Error FileError(const std::string& path, const std::string& reason);

}  // namespace nimbo
