/*
 * Runs the gateway executable as a child with its standard output on a pipe. The constructor
 * blocks until the first line arrives or the pipe closes, and port() later parses the line it
 * kept. The destructor sends SIGTERM and waits, so no zombie process is left.
 */
#include "fake_gateway/fake_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace lumidra::test {

FakeGatewayProcess::FakeGatewayProcess(const std::filesystem::path& executable, const std::filesystem::path& script,
                                       const std::filesystem::path& ca, const std::filesystem::path& log) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(executable.c_str(), executable.c_str(), "--script", script.c_str(), "--ca-out", ca.c_str(), "--log",
          log.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // With this write end still open, fgets would never see end of file if the child died without
  // printing.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[256] = {0};
  if (std::fgets(line, sizeof line, out)) line_ = line;
  std::fclose(out);
}

FakeGatewayProcess::~FakeGatewayProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::uint16_t FakeGatewayProcess::port() const {
  static const std::string kPrefix = "LISTENING 127.0.0.1:";
  if (line_.rfind(kPrefix, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::atoi(line_.c_str() + kPrefix.size()));
}

}  // namespace lumidra::test
