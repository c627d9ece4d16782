// What every tool's main needs besides images: the one place errors are
// caught and printed, argument conversion, and number printing.
#pragma once

#include <string>

#include "format.h"

namespace nimbo {

// Runs body(argc, argv) and returns its status. An Error thrown inside is
// printed once on standard error as "<tool>: error: <message>" and gives
// status 2; so does running out of memory.
int RunTool(const char* tool, int argc, char** argv, int (*body)(int, char**));

// Base-10 strtol held in a 32-bit signed integer; text that is no number gives 0.
int ToInt(const char* text);

// strtod; text that does not start with a number gives 0.
double ToDouble(const char* text);


}  // namespace nimbo
