#pragma once
// The lumidra-fake-gateway executable as a child process of a test: started
// with a script, stopped with SIGTERM when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumidra::test {

class FakeGatewayProcess {
 public:
  // `executable` is the path of lumidra-fake-gateway; the CA is written to
  // `ca`, every request appended to `log`.
  FakeGatewayProcess(const std::filesystem::path& executable, const std::filesystem::path& script,
                     const std::filesystem::path& ca, const std::filesystem::path& log);
  ~FakeGatewayProcess();
  FakeGatewayProcess(const FakeGatewayProcess&) = delete;
  FakeGatewayProcess& operator=(const FakeGatewayProcess&) = delete;

  // Its first line ("LISTENING 127.0.0.1:PORT\n"), and the port (0 when it did not start).
  const std::string& line() const { return line_; }
  std::uint16_t port() const;

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace lumidra::test
