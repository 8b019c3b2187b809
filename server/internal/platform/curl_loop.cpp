#include "platform/curl_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/fiber.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;

// libcurl (and the TLS library behind it) is set up on the first transfer, not at start: a server
// that never calls out keeps those pages out of its memory.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A transfer handed to an event loop, in the frame of the fiber that waits for it.
struct LoopTransfer {
  Fiber::Alarm alarm;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The fiber waits on `alarm` (a streamed body's fiber may instead be busy with the bytes it got).
  bool sleeping = true;
};

void CurlBodyStream::Arrived() {
  if (transfer_ != nullptr && transfer_->sleeping) transfer_->alarm.Ring();
}

// One libcurl multi handle driven by the event loop. Its connection cache is shared by the transfers
// it runs.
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
  // Returns the transfer's result, or nothing when it was stopped or `refused` by the multi handle.
  std::optional<CURLcode> Perform(CURL* easy, const std::stop_token& stop, CURLMcode& refused,
                                  CurlBodyStream* stream) {
    LoopTransfer transfer;
    transfer.alarm = Fiber::NewAlarm();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    // A connection keeps the socket callbacks of the transfer that opened it, and lives in this
    // handle's cache: it reports to this shard until it closes.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlShard::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlShard::OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    refused = curl_multi_add_handle(multi_, easy);
    if (refused != CURLM_OK) return std::nullopt;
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

  // Wakes on each arrival of a streamed body and hands it over, until the transfer ends, `stop`
  // fires or the receiver refuses the body.
  static void Stream(LoopTransfer& transfer, CurlBodyStream& stream, const std::stop_token& stop) {
    stream.transfer_ = &transfer;
    while (stream.deliver_() && !transfer.done && !stop.stop_requested()) {
      transfer.alarm = Fiber::NewAlarm();
      transfer.sleeping = true;
      Fiber::Sleep(transfer.alarm, std::nullopt, stop);
      transfer.sleeping = false;
    }
    stream.transfer_ = nullptr;
  }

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

namespace {

constexpr std::size_t kIdleHandles = 64;
constexpr std::size_t kTransfersPerShard = 128;

}  // namespace

CurlLoop::CurlLoop(asio::execution_context& context)
    : service(context), executor_(static_cast<asio::io_context&>(context).get_executor()) {
  GlobalInitOnce();
}

CurlLoop::~CurlLoop() {
  shards_.clear();
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

// The loop ends: the watches and timers go before the loop's services do.
void CurlLoop::shutdown() {
  for (auto& shard : shards_) shard->Shutdown();
}

CurlLoop& CurlLoop::OfCurrentFiber() {
  Fiber* fiber = Fiber::Current();
  if (fiber == nullptr) {
    std::fputs("curl: a transfer outside any fiber\n", stderr);
    std::abort();
  }
  return asio::use_service<CurlLoop>(fiber->executor().context());
}

CURL* CurlLoop::TakeEasy() {
  if (idle_.empty()) return curl_easy_init();
  CURL* easy = idle_.back();
  idle_.pop_back();
  return easy;
}

void CurlLoop::ReturnEasy(CURL* easy) {
  curl_easy_reset(easy);
  if (idle_.size() < kIdleHandles) {
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

std::optional<CURLcode> CurlLoop::Perform(CURL* easy, const std::stop_token& stop, CURLMcode& refused,
                                          CurlBodyStream* stream) {
  return ShardWithRoom().Perform(easy, stop, refused, stream);
}

CurlShard& CurlLoop::ShardWithRoom() {
  for (auto& shard : shards_) {
    if (shard->transfers() < kTransfersPerShard) return *shard;
  }
  return *shards_.emplace_back(std::make_unique<CurlShard>(executor_));
}

}  // namespace platform
