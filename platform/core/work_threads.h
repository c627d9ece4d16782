// How many threads may share the work on one large image held in memory.
//
// A command line works on one thread (a workflow runs many at once); the
// Python package splits one large image's work over a few threads. A
// process that is one job of a workflow given one core (the step runner)
// sets its limit to one.
#pragma once

namespace nimbo {

// The most threads that share one image's work: the fewest of 4, the
// machine's cores and the process's limit; at least 1. Never throws.
unsigned WorkThreads();

// Sets the process's limit (0 counts as 1) for the rest of its life.
// Never throws.
void LimitWorkThreads(unsigned most);

}  // namespace nimbo
