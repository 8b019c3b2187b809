/*
 * Speaks HTTP/1.1 over one blocking socket that the constructor connects. Request builds the text,
 * SendRaw writes it and ReadResponse parses the answer. Parsing goes through ReadLine and
 * ReadExactly, which take bytes from the front of buffer_ and call Fill when it runs short. Bytes
 * past the current response stay in buffer_ for the next read, so responses on one connection must
 * be read in the order they arrive. Failures come back as false or nullopt with the reason in
 * error_, while a failed connect throws.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/text.hpp"

namespace testsupport {
namespace {

using platform::text::EqualFold;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole list elements, not substrings: for "gzip, chunked" it tests "gzip", then
// "chunked" once the blank is trimmed. An empty list holds no token.
bool ContainsTokenFold(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (EqualFold(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Tries the resolved addresses in turn and keeps the first that connects, so a name with both IPv6
// and IPv4 addresses works when the server listens on only one. If all fail, the exception carries
// the last connect error, or "no address" when no connect was tried.
HttpClient::HttpClient(int port, std::string host, std::chrono::milliseconds timeout)
    : port_(port), host_(std::move(host)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &res); rc != 0) {
    throw std::runtime_error("resolve " + host_ + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    last_error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) {
    throw std::runtime_error("connect " + host_ + ":" + service + ": " + last_error);
  }
  // Sends small writes at once instead of letting the kernel hold them back to merge them.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
  // applies to each recv or send call, not to a whole response, and zero means no limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the socket as gone, so a second Close, or the destructor after Close, cannot close a
    // descriptor number that has since been reused.
    fd_ = -1;
  }
}

void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an EPIPE error; without it SIGPIPE would by default kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpClient::Fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      error_ = "connection closed";
      return false;
    }
    if (errno == EINTR) continue;
    // The socket's receive timeout shows up as EAGAIN. ReadResponse compares these error texts, so
    // changing them changes how it judges a body without a length.
    error_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? "read timeout" : std::string("recv: ") + std::strerror(errno);
    return false;
  }
}

// Takes one line off the buffer and drops its CRLF. When the connection ends first, the partial
// line stays in buffer_.
bool HttpClient::ReadLine(std::string& line) {
  for (;;) {
    auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return true;
    }
    if (!Fill()) return false;
  }
}

bool HttpClient::ReadExactly(std::size_t n, std::string& out) {
  while (buffer_.size() < n) {
    if (!Fill()) return false;
  }
  // Appends, so that successive chunks add up in the same body.
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<HttpResponse> HttpClient::ReadResponse(bool head) {
  HttpResponse resp;
  std::string line;
  for (;;) {
    if (!ReadLine(line)) return std::nullopt;
    // Skip interim 1xx answers (100 Continue) and read the final one.
    auto sp1 = line.find(' ');
    if (sp1 == std::string::npos) {
      error_ = "bad status line: " + line;
      return std::nullopt;
    }
    // Starts afresh on each pass, so headers of an interim answer do not leak into the final one.
    resp = HttpResponse{};
    resp.version = line.substr(0, sp1);
    auto sp2 = line.find(' ', sp1 + 1);
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the code is the 3 characters from 9,
    // "200", and the reason is "OK". The reason and its space may be missing.
    std::string code = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    try {
      resp.status = std::stoi(code);
    } catch (...) {
      error_ = "bad status line: " + line;
      return std::nullopt;
    }
    resp.reason = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
    for (;;) {
      if (!ReadLine(line)) return std::nullopt;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        error_ = "bad header line: " + line;
        return std::nullopt;
      }
      resp.headers.emplace_back(line.substr(0, colon), std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
    // 101 ends the loop although it is below 200: the connection changes protocol there, and no
    // further HTTP status line follows.
    if (resp.status >= 200 || resp.status == 101) break;
  }

  // These answers have no body even when their headers give a length; reading one would wait for
  // bytes that never come.
  if (head || resp.status == 204 || resp.status == 304) return resp;
  // Checked before Content-Length, because chunked framing takes precedence when both are present.
  if (ContainsTokenFold(resp.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!ReadLine(line)) return std::nullopt;
      std::size_t size = 0;
      try {
        // The size is hexadecimal and may carry extensions after a semicolon: "1a;x=y" is 26
        // bytes.
        size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
      } catch (...) {
        error_ = "bad chunk size: " + line;
        return std::nullopt;
      }
      if (size == 0) {
        // Trailers, then the empty line.
        do {
          if (!ReadLine(line)) return std::nullopt;
        } while (!line.empty());
        return resp;
      }
      // The extra ReadLine consumes the CRLF that follows the chunk's data, leaving the next size
      // line at the front.
      if (!ReadExactly(size, resp.body) || !ReadLine(line)) return std::nullopt;
    }
  }
  if (resp.HasHeader("Content-Length")) {
    std::size_t n = 0;
    try {
      n = std::stoul(resp.Header("Content-Length"));
    } catch (...) {
      error_ = "bad Content-Length";
      return std::nullopt;
    }
    if (!ReadExactly(n, resp.body)) return std::nullopt;
    return resp;
  }
  // No length: the body runs until the server closes.
  resp.body = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is cleared before Fill appends to it.
  buffer_.clear();
  while (Fill()) {
    resp.body += buffer_;
    buffer_.clear();
  }
  // The loop ends only when Fill fails. End of stream or a socket error such as a reset counts as
  // the end of the body; a read timeout does not, since the server may still be sending.
  if (error_ != "connection closed" && error_.rfind("recv:", 0) != 0) return std::nullopt;
  return resp;
}

std::optional<HttpResponse> HttpClient::Request(std::string_view method, std::string_view target,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  // A Host given by the caller replaces the default one, so tests can send their own.
  for (const auto& [k, v] : headers) has_host = has_host || EqualFold(k, "Host");
  if (!has_host) req.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty()) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  if (!SendRaw(req)) return std::nullopt;
  // The method must be exactly "HEAD" for the body to be skipped.
  return ReadResponse(method == "HEAD");
}

bool HttpClient::WaitClosed(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // Peeks, so a pending byte stays readable and gives false. End of stream returns 0, and an error
  // other than "would block" also counts as closed.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::optional<HttpResponse> Fetch(int port, std::string_view method, std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view body) {
  HttpClient client(port);
  return client.Request(method, target, headers, body);
}

}  // namespace testsupport
