#include "platform/httpclient.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "platform/fiber.hpp"
#include "platform/text.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;

// libcurl (and the TLS library behind it) is set up on the first transfer, not at construction:
// a server that never calls out keeps those pages out of its memory.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* NewMulti() {
  GlobalInitOnce();
  return curl_multi_init();
}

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

// A transfer handed to an event loop, in the frame of the fiber that waits for it.
struct LoopTransfer {
  Fiber::Alarm alarm;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The fiber waits on `alarm` (a streamed body's fiber may instead be busy with the bytes it got).
  bool sleeping = true;
};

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
  // A streamed body: bytes that arrived and wait for the caller, the bytes being handed over, the
  // length seen so far, and the transfer whose fiber an arrival wakes.
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::string pending;
  std::string delivering;
  std::size_t streamed = 0;
  bool refused = false;
  LoopTransfer* transfer = nullptr;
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

// A streamed body's bytes wait in `pending` for the caller; the body of a response that is not a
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
  if (ex->transfer != nullptr && ex->transfer->sleeping) {
    ex->transfer->alarm.Ring();
  }
  return len;
}

// Hands what arrived of a streamed body to the caller; false when the caller refused it.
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

// A libcurl multi handle driven by an event loop: libcurl tells which sockets and time-out it waits
// for, the loop watches them and hands each event back, so the thread carries any number of transfers
// while their fibers are suspended. Its connection cache is shared by the transfers it runs. Used on
// the loop's thread only.
class CurlShard {
 public:
  explicit CurlShard(const asio::io_context::executor_type& executor) : executor_(executor) {
    timer_.emplace(executor);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlShard::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlShard::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionsKept);
  }
  ~CurlShard() { curl_multi_cleanup(multi_); }
  CurlShard(const CurlShard&) = delete;
  CurlShard& operator=(const CurlShard&) = delete;

  // The loop ends: the watches and the timer go before the loop's services do.
  void Shutdown() {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [socket, watch] : watches_) watch->Close();
    watches_.clear();
    timer_.reset();
  }

  std::size_t transfers() const { return transfers_; }

  // From a fiber of this loop: runs the transfer set up on `easy` while the fiber is suspended, until
  // it ends or `stop` fires (the transfer is then dropped at once, closing its connection).
  // Returns the transfer's result, or nothing when it was stopped.
  // A streamed body (`stream`) is handed over on the fiber as it arrives.
  std::optional<CURLcode> Perform(CURL* easy, const std::stop_token& stop, std::optional<Error>& failure,
                                  const HttpRequest& req, Exchange* stream) {
    LoopTransfer transfer;
    transfer.alarm = Fiber::NewAlarm();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    // A connection keeps the socket callbacks of the transfer that opened it, and lives in this
    // handle's cache: it reports to this shard until it closes.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlShard::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlShard::OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
      failure = RequestError(req, curl_multi_strerror(mc), kErrHttpTransport);
      return std::nullopt;
    }
    ++transfers_;
    if (stream == nullptr) {
      Fiber::Sleep(transfer.alarm, std::nullopt, stop);
    } else {
      Stream(transfer, *stream, stop);
    }
    if (!transfer.done) {
      curl_multi_remove_handle(multi_, easy);
      --transfers_;
      return std::nullopt;
    }
    return transfer.result;
  }

 private:
  using Descriptor = asio::posix::basic_stream_descriptor<asio::io_context::executor_type>;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>,
                                           asio::io_context::executor_type>;
  // Idle connections kept (libcurl's default follows the transfers running now, so a round of
  // concurrent calls would lose most of its connections as it ends); each closes after its client's
  // idle time-out.
  static constexpr long kConnectionsKept = 10000;

  // A socket libcurl waits on, watched through a duplicate so that libcurl may close its own
  // descriptor at any time. The watch lasts as long as the socket: a connection that goes back to the
  // cache keeps it, so the next transfer on it costs one re-arm, not a new registration.
  struct Watch {
    Watch(const asio::io_context::executor_type& executor, curl_socket_t socket, int copy)
        : descriptor(executor, copy), socket(socket) {}
    void Close() {
      closed = true;
      boost::system::error_code ignored;
      descriptor.close(ignored);
    }
    Descriptor descriptor;
    curl_socket_t socket;
    int wanted = CURL_POLL_NONE;  // what libcurl waits for
    bool waiting[2] = {false, false};  // a wait is pending: read, write
    bool closed = false;
  };

  // Wakes on each arrival of a streamed body and hands it over, until the transfer ends, `stop`
  // fires or the caller refuses the body. The caller may wait meanwhile: bytes arriving then wait
  // in `pending`, and the end of the transfer waits in `done`.
  static void Stream(LoopTransfer& transfer, Exchange& ex, const std::stop_token& stop) {
    ex.transfer = &transfer;
    while (DeliverPending(ex) && !transfer.done && !stop.stop_requested()) {
      transfer.alarm = Fiber::NewAlarm();
      transfer.sleeping = true;
      Fiber::Sleep(transfer.alarm, std::nullopt, stop);
      transfer.sleeping = false;
    }
    ex.transfer = nullptr;
  }

  static int OnSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    static_cast<CurlShard*>(user)->Update(socket, what);
    return 0;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) static_cast<CurlShard*>(user)->Forget(socket);  // a stale number
    return socket;
  }

  static int OnCloseSocket(void* user, curl_socket_t socket) {
    static_cast<CurlShard*>(user)->Forget(socket);
    return ::close(socket);
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    static_cast<CurlShard*>(user)->SetTimer(timeout_ms);
    return 0;
  }
  void Forget(curl_socket_t socket) {
    if (auto it = watches_.find(socket); it != watches_.end()) {
      it->second->Close();
      watches_.erase(it);
    }
  }

  void Update(curl_socket_t socket, int what) {
    auto it = watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      // A pending wait stays: it reports nothing while libcurl wants nothing, and is the wait the
      // connection's next transfer needs.
      if (it != watches_.end()) it->second->wanted = CURL_POLL_NONE;
      return;
    }
    if (it == watches_.end()) {
      int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return;  // never watched: the transfer ends by its time-out
      it = watches_.emplace(socket, std::make_shared<Watch>(executor_, socket, copy)).first;
    }
    std::shared_ptr<Watch> watch = it->second;
    watch->wanted = what;
    if (what & CURL_POLL_IN) Arm(watch, false);
    if (what & CURL_POLL_OUT) Arm(watch, true);
  }

  // One wait for the direction libcurl wants; each wait re-arms the registration, so readiness that
  // libcurl left unconsumed is reported again.
  void Arm(const std::shared_ptr<Watch>& watch, bool for_write) {
    if (watch->waiting[for_write]) return;
    watch->waiting[for_write] = true;
    int flag = for_write ? CURL_POLL_OUT : CURL_POLL_IN;
    watch->descriptor.async_wait(for_write ? Descriptor::wait_write : Descriptor::wait_read,
                                 [this, watch, for_write, flag](const boost::system::error_code& ec) {
                                   watch->waiting[for_write] = false;
                                   if (watch->closed || ec == asio::error::operation_aborted) return;
                                   if (!(watch->wanted & flag)) return;
                                   int event = ec ? CURL_CSELECT_ERR : (for_write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
                                   Act(watch->socket, event);
                                   if (!watch->closed && (watch->wanted & flag)) Arm(watch, for_write);
                                 });
  }

  void SetTimer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    if (timeout_ms == 0) {
      // Due at once, as libcurl asks for every new transfer: a turn of the loop instead of re-arming
      // the loop's timer. A timer still set may fire early, which libcurl takes as a look at its
      // clocks; the action here sets the next time-out anyway.
      if (!timeout_posted_) {
        timeout_posted_ = true;
        asio::post(executor_, [this] {
          timeout_posted_ = false;
          Act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Lets libcurl progress on an event, then wakes the fibers whose transfers ended.
  void Act(curl_socket_t socket, int event) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, event, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      LoopTransfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi_, easy);
      --transfers_;
      transfer->done = true;
      transfer->result = result;
      if (transfer->sleeping) transfer->alarm.Ring();
    }
  }

  asio::io_context::executor_type executor_;
  std::optional<Timer> timer_;  // until the loop shuts down
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::size_t transfers_ = 0;
  bool timeout_posted_ = false;  // an action for a time-out due at once waits in the loop
};

// The transfers of one event loop (socket thread), spread over multi handles of a bounded number of
// transfers each. libcurl 7.88 walks its whole connection cache each time a transfer is removed, so
// one handle carrying thousands of connections would spend most of the thread's time there. A
// transfer goes to the first handle with room, so light traffic stays on one handle and reuses its
// connections.
class CurlLoop : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CurlLoop(asio::execution_context& context)
      : service(context), executor_(static_cast<asio::io_context&>(context).get_executor()) {
    GlobalInitOnce();
  }

  ~CurlLoop() override {
    shards_.clear();
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }

  void shutdown() override {
    for (auto& shard : shards_) shard->Shutdown();
  }

  // A transfer handle with no options set, reused when one is idle.
  CURL* TakeEasy() {
    if (idle_.empty()) return curl_easy_init();
    CURL* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  void ReturnEasy(CURL* easy) {
    curl_easy_reset(easy);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  std::optional<CURLcode> Perform(CURL* easy, const std::stop_token& stop, std::optional<Error>& failure,
                                  const HttpRequest& req, Exchange* stream) {
    return ShardWithRoom().Perform(easy, stop, failure, req, stream);
  }

 private:
  static constexpr std::size_t kIdleHandles = 64;
  static constexpr std::size_t kTransfersPerShard = 128;

  CurlShard& ShardWithRoom() {
    for (auto& shard : shards_) {
      if (shard->transfers() < kTransfersPerShard) return *shard;
    }
    return *shards_.emplace_back(std::make_unique<CurlShard>(executor_));
  }

  asio::io_context::executor_type executor_;
  std::vector<std::unique_ptr<CurlShard>> shards_;
  std::vector<CURL*> idle_;
};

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

// Drives the exchange on this thread; a stop request wakes the poll so the abort is prompt. A streamed
// body (`stream`) is handed over between steps. Returns the transfer's result, or nothing when it was
// stopped, refused or failed (`failure` then says why).
std::optional<CURLcode> PerformBlocking(CURLM* multi, CURL* easy, const Context& ctx,
                                        std::optional<Error>& failure, const HttpRequest& req,
                                        Exchange* stream) {
  std::optional<CURLcode> result;
  curl_multi_add_handle(multi, easy);
  {
    std::stop_callback wake(ctx.stop_token(), [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = RequestError(req, curl_multi_strerror(mc), kErrHttpTransport);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
        }
      }
      if (stream != nullptr && !DeliverPending(*stream)) {
        result.reset();
        break;
      }
      if (result || ctx.Cancelled()) {
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        failure = RequestError(req, curl_multi_strerror(mc), kErrHttpTransport);
        break;
      }
    }
  }
  // The stop callback is gone now, before the handle can go back to the pool. Removing an unfinished
  // exchange closes its connection.
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  explicit Slot(const HttpClientOptions& options) : multi(NewMulti()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // most recently used last: its connections are warmest
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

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

  // A fiber's transfer runs on its event loop's multi handle; a plain thread drives a pooled one.
  Fiber* fiber = Fiber::Current();
  CurlLoop* loop = fiber == nullptr ? nullptr : &asio::use_service<CurlLoop>(fiber->executor().context());
  std::unique_ptr<Slot> slot;
  CURL* easy = nullptr;
  if (loop != nullptr) {
    easy = loop->TakeEasy();
  } else {
    {
      std::lock_guard lock(pool_->mu);
      if (!pool_->idle.empty()) {
        slot = std::move(pool_->idle.back());
        pool_->idle.pop_back();
      }
    }
    if (!slot) {
      slot = std::make_unique<Slot>(options_);
    }
    easy = slot->easy;
  }

  Exchange ex;
  ex.follow_redirects = options_.follow_redirects;
  ex.max_body = req.max_body_bytes;
  Exchange* stream = nullptr;
  if (req.on_body_chunk) {
    ex.on_chunk = &req.on_body_chunk;
    stream = &ex;
  }
  Slist headers = BuildHeaders(req);
  SetUp(easy, req, options_, limit, ex, headers);

  std::optional<Error> failure;
  std::optional<CURLcode> result = loop != nullptr
                                       ? loop->Perform(easy, ctx.stop_token(), failure, req, stream)
                                       : PerformBlocking(slot->multi, easy, ctx, failure, req, stream);
  if (ex.refused) {
    failure = RequestError(req, "body refused by the receiver", kErrHttpBodyRefused);
  } else if (!result && !failure) {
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
  if (loop != nullptr) {
    loop->ReturnEasy(easy);
  } else {
    curl_easy_reset(easy);
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.size() < options_.max_idle_handles) {
      pool_->idle.push_back(std::move(slot));
    }
  }
  slot.reset();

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
