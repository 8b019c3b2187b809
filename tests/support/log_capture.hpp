#pragma once
// Captures the standard-log lines written while it lives, without their date and time.
// Only one capture is active at a time: a newer one takes over, and ending any ends capturing.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace testsupport {

class LogCapture {
 public:
  // Keeps only the lines that start with `prefix` (all when empty).
  explicit LogCapture(std::string prefix = {}) : prefix_(std::move(prefix)) {
    platform::log::SetCaptureForTesting([this](std::string_view line) {
      line.remove_prefix(std::min(line.size(), std::string_view("2006/01/02 15:04:05 ").size()));
      if (!line.starts_with(prefix_)) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::SetCaptureForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many captured lines equal `line`.
  std::size_t Count(std::string_view line) {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

 private:
  const std::string prefix_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
