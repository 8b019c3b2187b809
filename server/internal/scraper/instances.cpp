#include "scraper/instances.hpp"

#include <utility>

#include "platform/text.hpp"

namespace scraper {

std::vector<std::string> ParseInstanceList(std::string_view setting) {
  std::vector<std::string> bases;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    std::string_view entry = platform::text::TrimSpace(setting.substr(start, comma - start));
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (!entry.empty()) bases.emplace_back(entry);
    start = comma + 1;
  }
  if (bases.empty()) bases.emplace_back(setting);
  return bases;
}

NitterInstances::NitterInstances(std::vector<std::string> base_urls, const ScraperClientOptions& options) {
  if (base_urls.empty()) base_urls.emplace_back();
  instances_.reserve(base_urls.size());
  for (std::string& base : base_urls) {
    instances_.push_back(Instance{std::move(base), NewScraperClient(options)});
  }
}

InstancePage NitterInstances::Fetch(std::string_view path, const FailoverObserver& on_failover) {
  const std::size_t first = preferred_.load() % instances_.size();
  InstancePage page{.url = {}, .body = platform::Error("no Nitter instance")};
  for (std::size_t n = 0; n < instances_.size(); ++n) {
    const std::size_t i = (first + n) % instances_.size();
    if (n > 0 && on_failover) {
      on_failover(page.url, page.body.error());
    }
    page.instance = i;
    page.url = instances_[i].base + std::string(path);
    page.body = instances_[i].client->FetchPage(page.url);
    if (page.body.ok()) {
      preferred_.store(i);
      break;
    }
  }
  return page;
}

std::string NitterInstances::UrlFor(std::string_view path) const {
  return instances_[preferred_.load() % instances_.size()].base + std::string(path);
}

void NitterInstances::JitterDelay(int minMs, int maxMs, const std::stop_token& stop) {
  instances_.front().client->JitterDelay(minMs, maxMs, stop);
}

}  // namespace scraper
