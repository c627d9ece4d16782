// The one error type of the suite.
//
// Library code anywhere throws nimbo::Error with a message meant for the user;
// RunTool (command.h) catches it once, prints "<tool>: error: <message>" and
// turns it into exit status 2. The library itself never prints.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Returns an Error whose message reads "<path>: <reason>". Marked nodiscard so
// that a forgotten `throw` in front of it is a compiler warning.
[[nodiscard]] Error FileError(const std::string& path, const std::string& reason);

}  // namespace nimbo
