// The reference server: Debian's nginx with two workers on its own loopback
// port, answering one path with a fixed body and header set copied from the
// bridge's own answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "http_client.hpp"
#include "process.hpp"

namespace zelo::benchsuite {

class Nginx {
 public:
  // Serves GET `path` with `model`'s body and headers (Content-Length and
  // Connection are nginx's own). Throws std::runtime_error when it does not
  // come up or cannot be configured for that answer.
  Nginx(std::uint16_t port, const std::string& path, const bench::HttpResponse& model);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  std::uint16_t port_;
  std::filesystem::path prefix_;
  std::unique_ptr<bench::Process> process_;
};

}  // namespace zelo::benchsuite
