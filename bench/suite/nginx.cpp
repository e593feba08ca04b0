/*
 * Renders an nginx configuration from a recorded answer, starts nginx on it in a fresh folder
 * under /run and removes both at the end. The constructor turns the model's headers and body into
 * directives, writes them to nginx.conf and returns once the port accepts connections. The folder
 * holds the configuration, pid file, error log and temp paths, so the destructor has to stop the
 * process before deleting it.
 */
#include "nginx.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace zelo::benchsuite {
namespace {

// nginx quotes: a value holding a quote, a backslash or a variable sign
// would need escaping, which no answer of the bridge calls for.
std::string nginx_string(std::string_view text, char quote) {
  // The last '\0' ends the set, because find_first_of reads a bare char array as a C string.
  const char forbidden[] = {quote, '\\', '$', '\r', '\n', '\0'};
  if (text.find_first_of(forbidden) != std::string_view::npos)
    throw std::runtime_error("the reference answer holds a character nginx would need escaped: " + std::string(text));
  return quote + std::string(text) + quote;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string config(const std::filesystem::path& prefix, std::uint16_t port, const std::string& path,
                   const bench::HttpResponse& model) {
  std::string headers;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : model.headers) {
    if (iequals(name, "content-length") || iequals(name, "connection")) continue;
    // Goes out through default_type instead, since add_header would put a second Content-Type
    // beside the one nginx sets itself.
    if (iequals(name, "content-type")) {
      content_type = value;
      continue;
    }
    headers += "        add_header " + name + " " + nginx_string(value, '"') + " always;\n";
  }
  const std::string dir = prefix.string();
  // "daemon off" keeps the master as the direct child, so the destructor's signal reaches it and
  // not a launcher that has already exited.
  return "worker_processes 2;\n"
         "daemon off;\n"
         "pid " + dir + "/nginx.pid;\n"
         "error_log " + dir + "/error.log warn;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "    access_log off;\n"
         "    server_tokens off;\n"
         "    keepalive_requests 100000000;\n"
         "    keepalive_timeout 300s;\n"
         "    client_body_temp_path " + dir + "/body;\n"
         "    proxy_temp_path " + dir + "/proxy;\n"
         "    fastcgi_temp_path " + dir + "/fastcgi;\n"
         "    uwsgi_temp_path " + dir + "/uwsgi;\n"
         "    scgi_temp_path " + dir + "/scgi;\n"
         "    server {\n"
         "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "        location = " + path + " {\n"
         "            default_type " + nginx_string(content_type, '"') + ";\n" +
         headers +
         "            return 200 " + nginx_string(model.body, '\'') + ";\n"
         "        }\n"
         "    }\n"
         "}\n";
}

}  // namespace

Nginx::Nginx(std::uint16_t port, const std::string& path, const bench::HttpResponse& model) : port_(port) {
  std::string pattern = "/run/zelo-bench-nginx-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the nginx folder");
  prefix_ = pattern;
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before nginx starts.
  std::ofstream(prefix_ / "nginx.conf") << config(prefix_, port, path, model);
  process_ = std::make_unique<bench::Process>(std::vector<std::string>{
      "nginx", "-p", prefix_.string(), "-e", (prefix_ / "error.log").string(), "-c", (prefix_ / "nginx.conf").string()});
  if (!bench::wait_for_listener(port, std::chrono::seconds(5))) {
    // Gives the process a second to end, so that its error output can go into the message.
    const auto done = process_->wait(std::chrono::seconds(1));
    throw std::runtime_error("nginx did not come up: " + done.err);
  }
}

Nginx::~Nginx() {
  if (process_) {
    process_->signal(SIGQUIT);  // graceful: the workers go with the master
    process_->wait(std::chrono::seconds(5));
  }
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(prefix_, ignored);
}

}  // namespace zelo::benchsuite
