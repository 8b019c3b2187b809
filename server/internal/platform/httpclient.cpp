#include "platform/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/curl_loop.hpp"
#include "platform/text.hpp"

namespace platform {
namespace {

// "POST" → "Post", the way request errors name their operation.
std::string OpName(std::string_view method) {
  std::string op = text::ToLower(method);
  if (!op.empty()) op[0] = method[0];
  return op;
}

Error RequestError(const HttpRequest& req, std::string_view reason, std::string_view tag) {
  return Error(fmt::format("{} \"{}\": {}", OpName(req.method), req.url, reason), tag);
}

Status ValidateRequest(const HttpRequest& req) {
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c));
      })) {
    return Error(fmt::format("invalid method \"{}\"", req.method), kErrHttpInvalidRequest);
  }
  // A client calls the same few URLs over and over, and curl's parser formats on a deep stack that
  // every fiber would keep resident, so the URL last accepted on this thread is not parsed again.
  thread_local std::string last_accepted_url;
  if (req.url == last_accepted_url) {
    return Status();
  }
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) {
      scheme = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Error(fmt::format("parse \"{}\": {}", req.url, curl_url_strerror(rc)), kErrHttpInvalidRequest);
  }
  if (scheme != "http" && scheme != "https") {
    return RequestError(req, fmt::format("unsupported protocol scheme \"{}\"", scheme),
                        kErrHttpInvalidRequest);
  }
  last_accepted_url = req.url;
  return Status();
}

// Per-exchange state the curl callbacks fill in.
struct Exchange {
  bool follow_redirects = false;
  std::string body;
  std::size_t max_body = 0;  // zero: no limit
  bool body_too_large = false;
  http::Headers headers;
  int block_status = 0;
  bool block_has_location = false;
  bool final_headers = false;  // the last complete header block belongs to the final response
  char errbuf[CURL_ERROR_SIZE] = {};
  // A streamed body: bytes that arrived and wait for the receiver, the bytes being handed over, the
  // length seen so far, and the fiber an arrival wakes.
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::string pending;
  std::string delivering;
  std::size_t streamed = 0;
  bool refused = false;
  CurlBodyStream* stream = nullptr;
};

// Room for `needed` bytes, grown by doubling but never past `limit`: a capped body never holds more
// memory than its cap. (std::string::reserve itself would at least double.)
void ReserveWithin(std::string& s, std::size_t needed, std::size_t limit) {
  if (needed <= s.capacity()) return;
  std::string grown;
  grown.reserve(std::min(limit, std::max(needed, 2 * s.capacity())));
  grown.append(s);
  s.swap(grown);
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->max_body != 0) {
    if (len > ex->max_body - ex->body.size()) {
      ex->body_too_large = true;
      return 0;  // curl breaks the transfer with a write error and drops the connection
    }
    ReserveWithin(ex->body, ex->body.size() + len, ex->max_body);
  }
  ex->body.append(data, len);
  return len;
}

// A streamed body's bytes wait in `pending` for the receiver; the body of a response that is not a
// success is kept whole, as OnBody keeps it.
std::size_t OnStreamBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->final_headers || ex->block_status < 200 || ex->block_status >= 300) {
    return OnBody(data, size, n, user);
  }
  std::size_t len = size * n;
  if (ex->max_body != 0 && len > ex->max_body - ex->streamed) {
    ex->body_too_large = true;
    return 0;
  }
  ex->streamed += len;
  ex->pending.append(data, len);
  ex->stream->Arrived();
  return len;
}

// Hands what arrived of a streamed body to the receiver; false when the receiver refused it.
bool DeliverPending(Exchange& ex) {
  while (!ex.pending.empty() && !ex.refused) {
    ex.delivering.swap(ex.pending);
    ex.refused = !(*ex.on_chunk)(ex.delivering);
    ex.delivering.clear();
  }
  return !ex.refused;
}

// Header lines are trimmed of ASCII blanks and the line end only: a header value is bytes, not text.
std::string_view TrimHeaderBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (an interim one, a redirect or the final one) starts.
    ex->headers = http::Headers();
    ex->block_status = 0;
    ex->block_has_location = false;
    ex->final_headers = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i) {
        ex->block_status = ex->block_status * 10 + (line[i] - '0');
      }
    }
    return line.size();
  }
  std::string_view trimmed = TrimHeaderBlanks(line);
  if (trimmed.empty()) {
    bool redirect = ex->block_status >= 300 && ex->block_status < 400 && ex->block_status != 304 &&
                    ex->block_has_location && ex->follow_redirects;
    ex->final_headers = ex->block_status >= 200 && !redirect;
    return line.size();
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = TrimHeaderBlanks(trimmed.substr(0, colon));
    std::string_view value = TrimHeaderBlanks(trimmed.substr(colon + 1));
    ex->headers.Add(name, value);
    if (http::EqualFold(name, "Location")) {
      ex->block_has_location = true;
    }
  }
  return line.size();
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist BuildHeaders(const HttpRequest& req) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : req.headers.lines()) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    add(line);
  }
  // Keep curl from adding headers of its own that the caller did not ask for; "Expect" would also
  // cost a round trip on larger bodies.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req.headers.Has(name)) {
      add(std::string(name) + ":");
    }
  }
  return Slist(list);
}

// Sets `easy` up for one exchange; pointers into `req`, `ex` and `headers` stay in it until reset.
void SetUp(CURL* easy, const HttpRequest& req, const HttpClientOptions& options,
           std::optional<std::chrono::milliseconds> limit, Exchange& ex, const Slist& headers) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Every transfer in flight holds a receive buffer of this size (libcurl's default is 16 kB), and
  // thousands may be in flight; a larger body only takes more reads.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 4096L);
  // An abort during a name lookup must not wait for the resolver thread to finish.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, "//" and ".." included
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  if (options.accept_gzip) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  if (limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count())));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ex.on_chunk != nullptr ? &OnStreamBody : &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errbuf);
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  if (Status st = ValidateRequest(req); !st.ok()) {
    return st.error();
  }
  if (ctx.Cancelled()) {
    return RequestError(req, kErrHttpCanceled, kErrHttpCanceled);
  }
  // The tighter of the context's deadline and the client's own time-out bounds the exchange.
  std::optional<std::chrono::milliseconds> limit;
  bool deadline_binds = false;
  if (auto deadline = ctx.deadline()) {
    auto remaining = *deadline - Context::Clock::now();
    if (remaining <= Context::Clock::duration::zero()) {
      return RequestError(req, kErrHttpDeadline, kErrHttpDeadline);
    }
    limit = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    deadline_binds = true;
  }
  if (options_.timeout > std::chrono::milliseconds::zero() && (!limit || options_.timeout < *limit)) {
    limit = options_.timeout;
    deadline_binds = false;
  }

  // The transfer runs on the multi handles of the calling fiber's event loop.
  CurlLoop& loop = CurlLoop::OfCurrentFiber();
  CURL* easy = loop.TakeEasy();

  Exchange ex;
  ex.follow_redirects = options_.follow_redirects;
  ex.max_body = req.max_body_bytes;
  std::optional<CurlBodyStream> stream;
  if (req.on_body_chunk) {
    ex.on_chunk = &req.on_body_chunk;
    stream.emplace([&ex] { return DeliverPending(ex); });
    ex.stream = &*stream;
  }
  Slist headers = BuildHeaders(req);
  SetUp(easy, req, options_, limit, ex, headers);

  std::optional<Error> failure;
  CURLMcode refused = CURLM_OK;
  std::optional<CURLcode> result = loop.Perform(easy, ctx.stop_token(), refused, ex.stream);
  if (refused != CURLM_OK) {
    failure = RequestError(req, curl_multi_strerror(refused), kErrHttpTransport);
  } else if (ex.refused) {
    failure = RequestError(req, "body refused by the receiver", kErrHttpBodyRefused);
  } else if (!result) {
    failure = RequestError(req, kErrHttpCanceled, kErrHttpCanceled);
  } else if (result && *result != CURLE_OK && ex.body_too_large) {
    failure = RequestError(req, fmt::format("response body larger than {} bytes", req.max_body_bytes),
                           kErrHttpBodyTooLarge);
  } else if (result && *result != CURLE_OK) {
    switch (*result) {
      case CURLE_OPERATION_TIMEDOUT:
        failure = deadline_binds ? RequestError(req, kErrHttpDeadline, kErrHttpDeadline)
                                 : RequestError(req, "client timeout exceeded", kErrHttpTimeout);
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        failure = RequestError(req, fmt::format("stopped after {} redirects", options_.max_redirects),
                               kErrHttpTooManyRedirects);
        break;
      default:
        failure = RequestError(req, ex.errbuf[0] != '\0' ? ex.errbuf : curl_easy_strerror(*result),
                               kErrHttpTransport);
    }
  }

  HttpResponse resp;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    resp.effective_url = effective;
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);

  // Drop every pointer into this call's locals; the connections and DNS cache stay.
  loop.ReturnEasy(easy);

  if (failure && !(ex.final_headers && failure->tag() != kErrHttpTooManyRedirects)) {
    return std::move(*failure);
  }
  resp.status = failure ? ex.block_status : static_cast<int>(code);
  resp.headers = std::move(ex.headers);
  resp.body = std::move(ex.body);
  if (failure) {
    resp.body_error = std::move(*failure);
  }
  return resp;
}

}  // namespace platform
