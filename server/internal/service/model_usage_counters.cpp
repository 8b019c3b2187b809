/*
 * Adds up calls and tokens in a map of providers, each holding a map of models. Count gets a
 * pair's counters from CountsOf, which tries a shared lock first and takes the exclusive one only
 * to insert, and then adds with no lock held. The reference stays valid because entries are not
 * removed and each Counts has its own allocation.
 */
#include "service/model_usage_counters.hpp"

#include <algorithm>
#include <mutex>

namespace service {
namespace {

// A negative count adds nothing; cast directly, -1 would become 2^64 - 1.
std::uint64_t Tokens(std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n)); }

}  // namespace

void ModelUsageCounters::Count(std::string_view provider, std::string_view model, const llm::TokenUsage& usage,
                               bool ok) {
  Counts& c = CountsOf(provider, model);
  (ok ? c.succeeded_calls : c.failed_calls).Add();
  c.prompt_tokens.Add(Tokens(usage.prompt_tokens));
  c.completion_tokens.Add(Tokens(usage.completion_tokens));
}

// The caller must hold mu_.
ModelUsageCounters::Counts* ModelUsageCounters::Find(std::string_view provider, std::string_view model) const {
  auto p = providers_.find(provider);
  if (p == providers_.end()) return nullptr;
  auto m = p->second.find(model);
  return m == p->second.end() ? nullptr : m->second.get();
}

ModelUsageCounters::Counts& ModelUsageCounters::CountsOf(std::string_view provider, std::string_view model) {
  {
    std::shared_lock lock(mu_);
    if (Counts* c = Find(provider, model)) return *c;
  }
  // Another thread may have added the pair between the two locks, so it is looked up again.
  std::unique_lock lock(mu_);
  auto p = providers_.find(provider);
  if (p == providers_.end()) p = providers_.emplace(std::string(provider), Models{}).first;
  Models& models = p->second;
  if (auto m = models.find(model); m != models.end()) return *m->second;
  // "other" is the one name past the cap, so a provider holds at most the cap and it.
  std::size_t named = models.size() - (models.count(kOtherModel) ? 1 : 0);
  // With 20 names kept, a 21st counts under "other".
  std::string_view key = named < kMaxModelsPerProvider ? model : kOtherModel;
  auto& slot = models[std::string(key)];
  if (!slot) slot = std::make_unique<Counts>();
  return *slot;
}

std::vector<ModelUsageSample> ModelUsageCounters::Samples() const {
  std::shared_lock lock(mu_);
  std::vector<ModelUsageSample> out;
  for (const auto& [provider, models] : providers_) {
    for (const auto& [model, c] : models) {
      out.push_back({provider, model, c->succeeded_calls.value(), c->failed_calls.value(), c->prompt_tokens.value(),
                     c->completion_tokens.value()});
    }
  }
  return out;
}

}  // namespace service
