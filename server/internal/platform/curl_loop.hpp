#pragma once
// libcurl driven by an event loop (its multi-socket interface): libcurl tells which sockets and
// time-out it waits for, the loop watches them and hands each event back, so one thread carries any
// number of transfers while their fibers are suspended. One driver per event loop, made on first use
// and ended with the loop; its connection caches are shared by every transfer the loop runs. Used on
// the loop's thread only.

#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace platform {

class CurlShard;
struct LoopTransfer;

// A body handed to the waiting fiber as it arrives instead of after the transfer: libcurl's write
// callback keeps the bytes and calls Arrived(); the fiber, woken, calls `deliver` until the transfer
// ends, and ends the transfer when `deliver` answers false. `deliver` may wait (bytes arriving then
// wait for it, as does the end of the transfer).
class CurlBodyStream {
 public:
  explicit CurlBodyStream(std::function<bool()> deliver) : deliver_(std::move(deliver)) {}

  // From the write callback of the transfer this stream belongs to.
  void Arrived();

 private:
  friend class CurlShard;
  std::function<bool()> deliver_;
  LoopTransfer* transfer_ = nullptr;  // while Perform runs
};

// The transfers of one event loop (a socket thread's, or a worker loop's), spread over multi handles
// of a bounded number of transfers each. libcurl 7.88 walks its whole connection cache each time a
// transfer is removed, so one handle carrying thousands of connections would spend most of the
// thread's time there. A transfer goes to the first handle with room, so light traffic stays on one
// handle and reuses its connections.
class CurlLoop : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CurlLoop(boost::asio::execution_context& context);
  ~CurlLoop() override;
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // The driver of the event loop the current fiber runs on.
  static CurlLoop& OfCurrentFiber();

  // A transfer handle with no options set, reused when one is idle.
  CURL* TakeEasy();
  // Takes back a handle from TakeEasy once its transfer is over, dropping its options.
  void ReturnEasy(CURL* easy);

  // From a fiber of this loop: runs the transfer set up on `easy` while the fiber is suspended, until
  // it ends or `stop` fires (the transfer is then dropped at once, closing its connection). Returns
  // the transfer's result, or nothing when it was stopped, `refused` by the multi handle or its
  // streamed body (`stream`, when given) was refused by its receiver.
  std::optional<CURLcode> Perform(CURL* easy, const std::stop_token& stop, CURLMcode& refused,
                                  CurlBodyStream* stream = nullptr);

 private:
  void shutdown() override;
  CurlShard& ShardWithRoom();

  boost::asio::io_context::executor_type executor_;
  std::vector<std::unique_ptr<CurlShard>> shards_;
  std::vector<CURL*> idle_;
};

}  // namespace platform
