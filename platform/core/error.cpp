#include "error.h"

namespace nimbo {

Error FileError(const std::string& path, const std::string& reason) {
  return Error(path + ": " + reason);
}

}  // namespace nimbo
