#include "platform/http/request_reader.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/http/router.hpp"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

// Fills a Request straight from Beast's parser callbacks (no intermediate header container) and
// notes what the framing checks need.
class RequestReader::Parser : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& r) : r_(r) {}

  int version = 11;
  int host_lines = 0;
  int transfer_encoding_lines = 0;
  std::string transfer_encoding;
  bool content_length = false;
  bool expect_continue = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       ErrorCode&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version = v;
    r_.proto = v == 11 ? std::string("HTTP/1.1") : fmt::format("HTTP/{}.{}", v / 10, v % 10);
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, ErrorCode&) override {
    std::string_view v(value.data(), value.size());
    r_.headers.Add(std::string_view(name.data(), name.size()), v);
    switch (f) {
      case bhttp::field::host:
        ++host_lines;
        r_.host.assign(v);
        break;
      case bhttp::field::expect:
        expect_continue = expect_continue || EqualFold(v, "100-continue");
        break;
      case bhttp::field::transfer_encoding:
        ++transfer_encoding_lines;
        transfer_encoding.assign(v);
        break;
      case bhttp::field::content_length:
        content_length = true;
        break;
      default:
        break;
    }
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, ErrorCode&) override {
    if (length) r_.body.reserve(static_cast<std::size_t>(*length));  // already checked against the limit
  }
  std::size_t on_body_impl(beast::string_view body, ErrorCode&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  Request& r_;
};

namespace {

// Splits the request-target into path and query; false when it is not a valid request URI.
bool SplitTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path = "*";
    return true;
  }
  if (t.empty()) return false;
  if (t.front() != '/') {
    // Absolute form: scheme "://" authority path; the authority replaces the Host header.
    auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : t.substr(0, scheme_end)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return false;
    }
    std::string_view rest = t.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    r.host.assign(rest.substr(0, path_start));
    t = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  auto q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) {
    r.raw_query.assign(t.substr(q + 1));
  }
  auto path = RoutingPath(raw_path);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// Whether the request line at the front of `data` is well formed but names an HTTP major version
// other than 1.
bool OtherMajorVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  if (line.size() < 8) return false;
  std::string_view v = line.substr(line.size() - 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
}

constexpr std::size_t kShortestChunkedEnd = 5;  // "0\r\n\r\n"

bool IsParseError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

RequestReader::RequestReader(Request& request, const RequestLimits& limits)
    : request_(request), parser_(std::make_unique<Parser>(request)) {
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header, UINT32_MAX)));
  parser_->body_limit(limits.body);
}

RequestReader::~RequestReader() = default;

bool RequestReader::header_done() const { return parser_->is_header_done(); }
int RequestReader::version() const { return parser_->version; }
bool RequestReader::keep_alive() const { return parser_->keep_alive(); }
bool RequestReader::expect_continue() const { return parser_->expect_continue && parser_->version >= 11; }

void RequestReader::Refuse(std::string_view status, std::string_view body) {
  step_ = Step::kRefuse;
  refusal_status_ = status;
  refusal_body_ = body.empty() ? status : body;
}

std::size_t RequestReader::Feed(std::string_view data) {
  std::size_t used = 0;
  for (;;) {
    bool had_header = parser_->is_header_done();
    if (had_header && used == data.size()) {
      step_ = Step::kMore;
      return used;
    }
    if (had_header && parser_->chunked() && data.size() - used < kShortestChunkedEnd) {
      // Beast asserts that the last chunk, once seen, comes back with at least this many bytes. Every
      // chunked body ends with "0\r\n\r\n", which is never taken in part, so waiting costs nothing.
      step_ = Step::kMore;
      return used;
    }
    ErrorCode ec;
    used += parser_->put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    if (ec == bhttp::error::need_more) {
      step_ = Step::kMore;
      return used;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      Refuse("431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      Refuse("413 Request Entity Too Large");
    } else if (ec == bhttp::error::bad_version && !had_header && OtherMajorVersion(data)) {
      Refuse("505 HTTP Version Not Supported");
    } else if (ec && IsParseError(ec)) {
      Refuse("400 Bad Request");
    } else if (ec) {
      step_ = Step::kEnd;
    } else if (!had_header) {
      CheckHeader();
      if (step_ == Step::kRefuse) return used;
      // The rest of the body goes in as far as the bytes reach.
      parser_->eager(true);
      step_ = parser_->is_done() ? Step::kDone : Step::kHeader;
    } else if (parser_->is_done()) {
      step_ = Step::kDone;
    } else {
      continue;
    }
    return used;
  }
}

void RequestReader::FeedEnd() {
  if (step_ == Step::kDone || step_ == Step::kRefuse) return;
  step_ = Step::kEnd;
}

// Rules the parser leaves to us, checked before any byte of the body is read.
void RequestReader::CheckHeader() {
  const Parser& p = *parser_;
  if (p.version / 10 != 1) {
    Refuse("505 HTTP Version Not Supported");
    return;
  }
  if (p.version >= 11 && p.host_lines == 0) {
    Refuse("400 Bad Request: missing required Host header");
    return;
  }
  if (p.host_lines > 1) {
    Refuse("400 Bad Request: too many Host headers");
    return;
  }
  if (p.transfer_encoding_lines > 0 && (p.content_length || p.transfer_encoding_lines > 1)) {
    // Two ways to frame one body: a proxy in front may have picked the other one.
    Refuse("400 Bad Request");
    return;
  }
  if (p.transfer_encoding_lines == 1 && !EqualFold(p.transfer_encoding, "chunked")) {
    // Read as "no body", its bytes would run as the next request.
    Refuse("501 Not Implemented", "Unsupported transfer encoding");
    return;
  }
  if (!SplitTarget(request_)) {
    Refuse("400 Bad Request");
  }
}

RequestReader::Step ReadRequest(std::string_view bytes, const RequestLimits& limits, Request& request,
                                std::size_t* used) {
  RequestReader reader(request, limits);
  std::size_t n = reader.Feed(bytes);
  // A header is used only once complete: the body (if any) follows in a second call.
  if (reader.step() == RequestReader::Step::kHeader) n += reader.Feed(bytes.substr(n));
  if (reader.step() == RequestReader::Step::kMore) reader.FeedEnd();
  if (used) *used = n;
  return reader.step();
}

}  // namespace platform::http
