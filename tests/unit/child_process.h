// Test aids that run a piece of a test in a forked child: for limits that
// must not bind the test process (address space, user ids) and for signals.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "error.h"

// The message of the Error that f throws, or "" when it throws none.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const nimbo::Error& e) {
    return e.what();
  }
  return "";
}

namespace nimbo_test {

// How a finished child ended.
struct ChildResult {
  std::string failure;  // what the body returned; empty when it passed
  bool exited = false;  // ended by _exit rather than by a signal
  int signal = 0;       // the signal that ended it, if one did
};

// Runs body in a forked child and reports how it ended. body returns an
// empty string when its checks passed, else the text of the first failure.
inline ChildResult RunInChild(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"pipe failed", false, 0};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("unexpected exception: ") + e.what();
    }
    if (!failure.empty()) (void)!write(pipe_fds[1], failure.data(), failure.size());
    _exit(failure.empty() ? 0 : 1);
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.failure.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (result.exited && WEXITSTATUS(status) != 0 && result.failure.empty())
    result.failure = "child exited with status " + std::to_string(WEXITSTATUS(status));
  return result;
}

// Limits this process's address space to what it maps now plus extra bytes,
// so that a larger allocation fails. For children only.
inline void LimitAddressSpace(size_t extra) {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + extra;
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace nimbo_test
