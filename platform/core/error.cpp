#include "error.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace nimbo {
namespace {

// The platform's own words for the faults a caller tells apart, beside the
// system's (strerror), by errno value.
constexpr struct {
  int error_number;
  const char* words;
} kFaultWords[] = {
    {ENOENT, "folder does not exist"},
    {EACCES, "permission denied"},
    {EISDIR, "is a directory"},
};

// The fault a reason states, or 0: its last part after ": " compared with
// the words of each fault, in any case ("Permission denied", "permission
// denied").
int FaultOf(const std::string& reason) {
  const size_t colon = reason.rfind(": ");
  const char* last = reason.c_str() + (colon == std::string::npos ? 0 : colon + 2);
  for (const auto& fault : kFaultWords)
    if (strcasecmp(last, fault.words) == 0 || strcasecmp(last, std::strerror(fault.error_number)) == 0)
      return fault.error_number;
  return 0;
}

}  // namespace

Error FileError(const std::string& path, const std::string& reason) {
  Error error(path + ": " + reason);
  error.file_ = path;
  error.error_number_ = FaultOf(reason);
  return error;
}

}  // namespace nimbo
