// Throughput of the Nitter page parser on a ~300 KB timeline page built from the fixture items, next
// to the bare HTML5 parse of the same page: their difference is the cost of selection and extraction.
// Then 1 MB pages of nested timeline items, the shapes that would make extraction superlinear.
//
//   cmake --preset release -B build-rel && cmake --build build-rel --target parser_bench
//   build-rel/bin/parser_bench    (from the checkout, or set NITTER_FIXTURES to the fixture folder)

#include <ctime>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <myhtml/myhtml.h>

#include "scraper/parser.hpp"

namespace {

std::string ReadTimelineFixture() {
  std::vector<std::filesystem::path> dirs;
  if (const char* env = std::getenv("NITTER_FIXTURES")) {
    dirs.emplace_back(env);
  }
  for (const char* rel : {"tests/fixtures/nitter", "../tests/fixtures/nitter", "../../tests/fixtures/nitter"}) {
    dirs.emplace_back(rel);
  }
  for (const auto& dir : dirs) {
    std::ifstream in(dir / "timeline.html", std::ios::binary);
    if (in) {
      std::ostringstream out;
      out << in.rdbuf();
      return out.str();
    }
  }
  std::cerr << "timeline.html not found: run from the checkout or set NITTER_FIXTURES\n";
  std::exit(1);
}

// The fixture's timeline items repeated until the page reaches `target` bytes.
std::string TimelinePage(std::size_t target) {
  const std::string fixture = ReadTimelineFixture();
  const std::string open = "<div class=\"timeline\">";
  const std::string close = "<div class=\"show-more\">";
  std::size_t begin = fixture.find(open);
  std::size_t end = fixture.find(close);
  if (begin == std::string::npos || end == std::string::npos) {
    std::cerr << "timeline.html lacks its timeline\n";
    std::exit(1);
  }
  begin += open.size();
  const std::string items = fixture.substr(begin, end - begin);
  std::string page = fixture.substr(0, begin);
  while (page.size() + items.size() + (fixture.size() - end) < target) {
    page += items;
  }
  page += fixture.substr(end);
  return page;
}

const std::string& Page() {
  static const std::string page = TimelinePage(300 * 1024);
  return page;
}

void BM_ParseTimeline(benchmark::State& state) {
  const std::string& page = Page();
  std::size_t tweets = 0;
  for (auto _ : state) {
    auto parsed = scraper::ParseTimeline(page);
    if (!parsed.ok()) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    tweets = parsed->size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_KiB"] = static_cast<double>(page.size()) / 1024;
  state.counters["tweets"] = static_cast<double>(tweets);
}
BENCHMARK(BM_ParseTimeline)->Unit(benchmark::kMillisecond);

// What ParseTimeline pays Modest alone: a fresh tree, the HTML5 parse, the tree's release.
void BM_BareHtml5Parse(benchmark::State& state) {
  const std::string& page = Page();
  myhtml_t* html = myhtml_create();
  myhtml_init(html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  for (auto _ : state) {
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, html);
    myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
    benchmark::DoNotOptimize(myhtml_tree_get_document(tree));
    myhtml_tree_destroy(tree);
  }
  myhtml_destroy(html);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_BareHtml5Parse)->Unit(benchmark::kMillisecond);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both of the above, alternated within each iteration so that a busy machine weighs on both alike:
// extraction_share = (ParseTimeline - bare parse) / bare parse, in thread CPU time.
void BM_ExtractionShare(benchmark::State& state) {
  const std::string& page = Page();
  myhtml_t* html = myhtml_create();
  myhtml_init(html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  double bare = 0;
  double full = 0;
  for (auto _ : state) {
    double t0 = ThreadCpuSeconds();
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, html);
    myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
    benchmark::DoNotOptimize(myhtml_tree_get_document(tree));
    myhtml_tree_destroy(tree);
    double t1 = ThreadCpuSeconds();
    auto parsed = scraper::ParseTimeline(page);
    benchmark::DoNotOptimize(parsed);
    double t2 = ThreadCpuSeconds();
    bare += t1 - t0;
    full += t2 - t1;
  }
  myhtml_destroy(html);
  state.counters["extraction_share"] = bare > 0 ? (full - bare) / bare : 0;
  state.counters["bare_ms"] = bare * 1e3 / static_cast<double>(state.iterations());
  state.counters["full_ms"] = full * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExtractionShare)->Unit(benchmark::kMillisecond);

// Pages of about 1 MB shaped to make extraction expensive: every unit repeats without closing its
// outer element, so each timeline item (and each statistic or date scope) lies inside all earlier
// ones. Each case is timed beside the bare HTML5 parse of the same page.
struct HostileShape {
  const char* name;
  std::string_view unit;
};

constexpr HostileShape kHostileShapes[] = {
    {"nested_items_div",
     R"(<div class="timeline-item"><a class="tweet-link" href="/u/status/1#m">l</a>)"
     R"(<div class="tweet-content">x</div><div class="fullname">n</div>)"
     R"(<div class="tweet-stat"><div class="icon-container"><span class="icon-heart"></span></div> 1</div>)"},
    {"nested_items_span",
     R"(<span class="timeline-item"><a class="tweet-link" href="/u/status/1#m">l</a>)"
     R"(<span class="tweet-content">x</span><span class="fullname">n</span>)"
     R"(<span class="tweet-stat"><span class="icon-container"><span class="icon-heart"></span></span> 1</span>)"},
    {"nested_everything_span",
     R"(<span class="timeline-item"><span class="tweet-content"><span class="username">)"
     R"(<span class="tweet-stat"><span class="icon-container"><span class="icon-comment"></span></span>)"
     R"(<span class="tweet-date"><a class="tweet-link" href="/u/status/1" title="Mar 5, 2024 · 7:09 PM UTC">1</a>)"},
};

std::string HostilePage(std::string_view unit, std::size_t target) {
  std::string page = "<!DOCTYPE html><html><body>";
  while (page.size() + unit.size() <= target) {
    page += unit;
  }
  return page;
}

double BareParseSeconds(const std::string& page) {
  myhtml_t* html = myhtml_create();
  myhtml_init(html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, html);
  double t0 = ThreadCpuSeconds();
  myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
  double t1 = ThreadCpuSeconds();
  myhtml_tree_destroy(tree);
  myhtml_destroy(html);
  return t1 - t0;
}

void BM_ParseHostilePage(benchmark::State& state) {
  const HostileShape& shape = kHostileShapes[state.range(0)];
  const std::string page = HostilePage(shape.unit, 1 << 20);
  std::size_t tweets = 0;
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    auto parsed = scraper::ParseTimeline(page);
    if (!parsed.ok()) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    tweets = parsed->size();
    text_bytes = 0;
    for (const auto& t : *parsed) text_bytes += t.content.size() + t.author.size() + t.handle.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(shape.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["tweets"] = static_cast<double>(tweets);
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
  state.counters["bare_parse_ms"] = BareParseSeconds(page) * 1e3;
}
BENCHMARK(BM_ParseHostilePage)->DenseRange(0, std::size(kHostileShapes) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
