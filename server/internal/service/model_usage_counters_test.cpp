#include "service/model_usage_counters.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace service {
namespace {

// "provider model succeeded failed prompt completion" per pair, in the order read.
std::vector<std::string> Lines(const ModelUsageCounters& counters) {
  std::vector<std::string> out;
  for (const auto& s : counters.Samples()) {
    out.push_back(fmt::format("{} {} {} {} {} {}", s.provider, s.model, s.succeeded_calls, s.failed_calls,
                              s.prompt_tokens, s.completion_tokens));
  }
  return out;
}

TEST(ModelUsageCounters, AddsEachCallUnderItsProviderAndModel) {
  ModelUsageCounters counters;
  counters.Count("openai", "gpt-4o-mini", {100, 40}, true);
  counters.Count("openai", "gpt-4o-mini", {7, 2}, false);  // a stream that broke after some counts
  counters.Count("anthropic", "claude-3-5-haiku-latest", {}, false);
  counters.Count("openai", "gpt-4o", {1, 1}, true);
  EXPECT_EQ(Lines(counters), (std::vector<std::string>{"anthropic claude-3-5-haiku-latest 0 1 0 0",
                                                       "openai gpt-4o 1 0 1 1", "openai gpt-4o-mini 1 1 107 42"}));
}

// Model names come from requests: past the cap, a provider's new models share "other", while the
// models already kept go on counting under their names.
TEST(ModelUsageCounters, ModelsPastTheCapCountAsOther) {
  ModelUsageCounters counters;
  for (std::size_t i = 0; i < kMaxModelsPerProvider + 5; ++i) {
    counters.Count("openai", fmt::format("m{:02}", i), {1, 2}, true);
  }
  counters.Count("openai", "m00", {10, 0}, true);
  counters.Count("gemini", "gemini-2.5-flash", {3, 4}, true);  // each provider has its own cap

  auto samples = counters.Samples();
  ASSERT_EQ(samples.size(), kMaxModelsPerProvider + 2);
  std::size_t openai = 0;
  for (const auto& s : samples) {
    if (s.provider != "openai") continue;
    ++openai;
    if (s.model == "other") {
      EXPECT_EQ(s.succeeded_calls, 5u);
      EXPECT_EQ(s.prompt_tokens, 5u);
      EXPECT_EQ(s.completion_tokens, 10u);
    } else if (s.model == "m00") {
      EXPECT_EQ(s.prompt_tokens, 11u);
    } else {
      EXPECT_LT(s.model, fmt::format("m{:02}", kMaxModelsPerProvider));
    }
  }
  EXPECT_EQ(openai, kMaxModelsPerProvider + 1);
}

}  // namespace
}  // namespace service
