/*
 * Builds Errors that carry the path both in their message and as a field.
 */
#include "error.h"

#include <cerrno>

namespace nimbo {

Error FileError(const std::string& path, const std::string& reason) { return FileError(path, reason, 0); }

Error FileError(const std::string& path, const std::string& reason, int error_number) {
  Error error(path + ": " + reason);
  error.file_ = path;
  // Other numbers, such as the shorter overload's 0, leave error_number_ as constructed.
  if (error_number == ENOENT || error_number == EACCES || error_number == EISDIR) error.error_number_ = error_number;
  return error;
}

}  // namespace nimbo
