// The one error type of the suite.
//
// Library code anywhere throws nimbo::Error with a message meant for the user;
// RunTool (command.h) catches it once, prints "<tool>: error: <message>" and
// turns it into exit status 2. The library itself never prints.
//
// An error of a file (FileError) also carries, as data, the file it names
// and, for the faults callers tell apart (missing, not allowed, a folder),
// the errno value of that fault, given by the code that met it: a caller in
// process (the Python package) raises its own error types from them, and
// nothing depends on the words of the message.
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
  friend Error FileError(const std::string& path, const std::string& reason, int error_number);

  std::string file_;
  int error_number_ = 0;
};

// Returns an Error whose message reads "<path>: <reason>", with file() path
// and error_number() 0: a fault of the file that is none of the kinds
// callers tell apart, whatever the reason's words. Marked nodiscard so that
// a forgotten `throw` in front of it is a compiler warning.
[[nodiscard]] Error FileError(const std::string& path, const std::string& reason);

// As above, for a fault whose kind the caller knows: error_number is the
// errno value of the failed system call, or the kind the platform decided
// (ENOENT missing, EACCES not allowed, EISDIR a folder). It is kept when it
// is one of those three, else error_number() is 0 (ENOTDIR, EIO, ...).
[[nodiscard]] Error FileError(const std::string& path, const std::string& reason, int error_number);

}  // namespace nimbo
