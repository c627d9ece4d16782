#include "command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

#include "error.h"

namespace nimbo {

int RunTool(const char* tool, int argc, char** argv, int (*body)(int, char**)) {
  try {
    return body(argc, argv);
  } catch (const Error& e) {
    std::cout.flush();
    std::cerr << tool << ": error: " << e.what() << std::endl;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << tool << ": error: out of memory" << std::endl;
  }
  return 2;
}

int ToInt(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

double ToDouble(const char* text) { return std::strtod(text, nullptr); }

}  // namespace nimbo
