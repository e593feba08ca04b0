/*
 * Sends HTTP/1.1 requests over a blocking IPv4 socket and parses the replies by hand, so tests see
 * the exact bytes. request() builds the message, send_raw() connects if needed and writes it, and
 * read_response() calls fill() until buffer_ holds a complete reply. Bytes past that reply stay in
 * buffer_ for the next read, so replies must be read in the order their requests were sent.
 * Failures come back as message strings rather than exceptions.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace zelo::bench {
namespace {

// The size check comes first because this form of std::equal assumes b is at least as long as a.
// The casts matter because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The returned std::unexpected converts to any std::expected with a string error, so one helper
// serves every return type here.
std::unexpected<std::string> fail(std::string what) { return std::unexpected(std::move(what)); }

// Returns a descriptor the caller must close, or -1. The host must be a dotted IPv4 address, since
// inet_pton looks up no names.
int open_connection(std::uint16_t port, const std::string& host, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm so small writes go out at once instead of waiting for earlier data
  // to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // timeout of zero would mean no limit to the socket layer.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The result is a view into the caller's text, so it must be copied before that text changes.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::size_t HttpResponse::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

HttpClient::HttpClient(std::uint16_t port, std::string host, std::chrono::milliseconds timeout)
    : port_(port), host_(std::move(host)), timeout_(timeout) {}

HttpClient::~HttpClient() { close(); }

// Clearing the buffer keeps leftovers of the old connection from being parsed as the start of a
// reply on the next one. Repeated calls are harmless because fd_ is reset.
void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

std::expected<void, std::string> HttpClient::connect(std::chrono::milliseconds patience) {
  close();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    fd_ = open_connection(port_, host_, timeout_);
    if (fd_ >= 0) return {};
    // Checked after the attempt, so even zero patience gets one try.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("cannot connect to " + host_ + ":" + std::to_string(port_) + ": " + std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, std::string> HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0)
    if (auto connected = connect(); !connected) return connected;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would by
    // default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("send failed: ") + std::strerror(errno));
    // send() may accept only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends whatever one successful recv() delivers, which may be less than the caller needs;
// callers therefore loop on their own condition.
std::expected<void, std::string> HttpClient::fill() {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return fail("connection closed by the server");
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, an expired wait is reported as one of these two codes.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("timed out waiting for the server");
    return fail(std::string("recv failed: ") + std::strerror(errno));
  }
}

std::expected<HttpResponse, std::string> HttpClient::request(std::string_view method, std::string_view target,
                                                              const HttpHeaders& headers, std::string_view body) {
  std::string message;
  message.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // A caller's own Content-Length is kept even if it is wrong, so tests can send a false length.
  // Otherwise a body of "{}" adds "Content-Length: 2".
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    has_length = has_length || iequals(name, "content-length");
    message.append(name).append(": ").append(value).append("\r\n");
  }
  if (!body.empty() && !has_length) message.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  message.append("\r\n").append(body);
  if (auto sent = send_raw(message); !sent) return std::unexpected(sent.error());
  return read_response(method == "HEAD");
}

std::expected<HttpResponse, std::string> HttpClient::read_response(bool head_request) {
  if (fd_ < 0) return fail("not connected");
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (auto more = fill(); !more) return std::unexpected(more.error() + " (before the response head)");
  HttpResponse response;
  // This view points into buffer_, which fill() may reallocate. Everything taken from the head is
  // therefore copied into the response before the body is read.
  std::string_view head(buffer_.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return fail("bad status line: " + std::string(status_line));
  response.version = status_line.substr(0, first_space);
  const auto rest = status_line.substr(first_space + 1);
  // For "200 OK" parsing stops at the space and gives 200, and the reason starts at index 4. If no
  // digits are found the status stays 0.
  std::from_chars(rest.data(), rest.data() + rest.size(), response.status);
  if (rest.size() > 4) response.reason = rest.substr(4);
  // The head was cut before its final blank line, so the last header has no line ending; finding
  // none is what ends the loop.
  for (std::string_view lines = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
       !lines.empty();) {
    const auto end = lines.find("\r\n");
    const auto line = lines.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
  }
  std::size_t consumed = head_end + 4;
  // These replies carry no body even when they announce a length, as a HEAD reply may; waiting for
  // one would run into the timeout.
  const bool no_body = head_request || response.status == 204 || response.status == 304 ||
                       (response.status >= 100 && response.status < 200);
  const auto length = response.header("content-length");
  const auto encoding = response.header("transfer-encoding");
  if (no_body) {
  } else if (encoding && iequals(*encoding, "chunked")) {
    // Works with offsets, not views, because fill() can move the buffer. For
    // "5\r\nhello\r\n0\r\n\r\n" starting at offset c, the first chunk's data is at c+3 and
    // consumed becomes c+10; the zero chunk then ends at c+15.
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n", consumed)) == std::string::npos)
        if (auto more = fill(); !more) return std::unexpected(more.error() + " (in a chunk size)");
      std::size_t size = 0;
      // Sizes are hexadecimal, so "1a" means 26. Parsing stops at the first other character, which
      // skips a chunk extension after a semicolon.
      std::from_chars(buffer_.data() + consumed, buffer_.data() + size_end, size, 16);
      const std::size_t data_at = size_end + 2;
      // The extra 2 is the line ending after the data; for the zero chunk it is the closing blank
      // line.
      while (buffer_.size() < data_at + size + 2)
        if (auto more = fill(); !more) return std::unexpected(more.error() + " (in a chunk)");
      response.body.append(buffer_, data_at, size);
      consumed = data_at + size + 2;
      if (size == 0) break;  // no trailers expected
    }
  } else if (length) {
    std::size_t size = 0;
    std::from_chars(length->data(), length->data() + length->size(), size);
    while (buffer_.size() < consumed + size)
      if (auto more = fill(); !more) return std::unexpected(more.error() + " (in the body)");
    response.body = buffer_.substr(consumed, size);
    consumed += size;
  } else {
    // No length: the body runs to the end of the connection.
    while (fill()) {
    }
    response.body = buffer_.substr(consumed);
    consumed = buffer_.size();
  }
  // Taken before the erase, so raw keeps the chunk framing that body leaves out.
  response.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return response;
}

// Unread buffered bytes count as still open, whatever the socket's state. Otherwise this waits up
// to the receive timeout: silence means open, while end of stream or another error such as a reset
// means closed.
bool HttpClient::peer_closed() {
  if (fd_ < 0) return true;
  if (!buffer_.empty()) return false;
  char byte;
  // MSG_PEEK leaves the byte in the socket, so a later read_response() still sees it.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The probe's destructor closes the connection, so the listener sees a client that connects and
  // leaves without sending anything.
  HttpClient probe{port};
  return probe.connect(timeout).has_value();
}

}  // namespace zelo::bench
