#pragma once
// Model calls and their tokens by provider and model, for metrics. Model names come from requests,
// so each provider keeps at most kMaxModelsPerProvider of them; calls to any further model count
// under the model "other". Never by user.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics.hpp"
#include "service/llm/provider.hpp"

namespace service {

inline constexpr std::size_t kMaxModelsPerProvider = 20;
inline constexpr std::string_view kOtherModel = "other";

struct ModelUsageSample {
  std::string provider;
  std::string model;
  std::uint64_t succeeded_calls = 0;
  std::uint64_t failed_calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

class ModelUsageCounters {
 public:
  // One call made, with the counts the service reported as far as it came.
  void Count(std::string_view provider, std::string_view model, const llm::TokenUsage& usage, bool ok);

  // Every pair counted so far, by provider then model.
  std::vector<ModelUsageSample> Samples() const;

 private:
  struct Counts {
    platform::metrics::Counter succeeded_calls, failed_calls, prompt_tokens, completion_tokens;
  };
  using Models = std::map<std::string, std::unique_ptr<Counts>, std::less<>>;

  Counts& CountsOf(std::string_view provider, std::string_view model);
  Counts* Find(std::string_view provider, std::string_view model) const;

  mutable std::shared_mutex mu_;  // guards the maps, not the counters
  std::map<std::string, Models, std::less<>> providers_;
};

}  // namespace service
