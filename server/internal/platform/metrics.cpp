/*
 * Counts latencies in atomic buckets and renders metrics in the Prometheus text format. Observe
 * may run on many threads at once, as it does just two atomic additions. An Exposition builds up
 * its text in call order: Family writes the header of a metric, and the sample calls that follow
 * use Series for the name and labels, then add the value and line break.
 */
#include "platform/metrics.hpp"

#include <fmt/format.h>

namespace platform::metrics {
namespace {

// Label values escape backslash, double quote and line feed; HELP texts escape backslash and line feed.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void LatencyHistogram::Observe(std::chrono::nanoseconds elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Bounds are inclusive: a time equal to a bound counts in that bound's bucket. Past the last
  // bound the index is kBounds.size(), the extra slot reported as +Inf.
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_nanos_.fetch_add(elapsed.count(), std::memory_order_relaxed);
}

// Buckets are stored separately and summed only here: counts 2, 0, 3 become 2, 2, 5.
std::array<std::uint64_t, LatencyHistogram::kBounds.size() + 1> LatencyHistogram::Cumulative() const {
  std::array<std::uint64_t, kBounds.size() + 1> out{};
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    out[i] = running;
  }
  return out;
}

double LatencyHistogram::sum_seconds() const {
  return static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::Series(std::string_view name, std::string_view suffix, Labels labels, std::string_view extra_name,
                        std::string_view extra_value) {
  text_ += name;
  text_ += suffix;
  if (labels.size() == 0 && extra_name.empty()) return;
  // The first label is preceded by the opening brace and later ones by a comma, so the extra label
  // fits with or without others, as in x_bucket{a="b",le="0.5"}.
  char sep = '{';
  auto label = [&](std::string_view key, std::string_view value) {
    text_ += sep;
    text_ += key;
    text_ += "=\"";
    AppendEscaped(text_, value, true);
    text_ += '"';
    sep = ',';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra_name.empty()) label(extra_name, extra_value);
  text_ += '}';
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  Series(name, "", labels, {}, {});
  text_ += fmt::format(" {}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  Series(name, "", labels, {}, {});
  text_ += fmt::format(" {}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, std::int64_t value) {
  Series(name, "", labels, {}, {});
  text_ += fmt::format(" {}\n", value);
}

void Exposition::Histogram(std::string_view name, Labels labels, const LatencyHistogram& histogram) {
  auto counts = histogram.Cumulative();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::string bound = i < LatencyHistogram::kBounds.size() ? fmt::format("{}", LatencyHistogram::kBounds[i]) : "+Inf";
    Series(name, "_bucket", labels, "le", bound);
    text_ += fmt::format(" {}\n", counts[i]);
  }
  Series(name, "_sum", labels, {}, {});
  text_ += fmt::format(" {}\n", histogram.sum_seconds());
  Series(name, "_count", labels, {}, {});
  // Taken from the same array as the buckets, so _count equals the +Inf bucket even while other
  // threads observe. The sum is loaded separately and may already include a later observation.
  text_ += fmt::format(" {}\n", counts.back());
}

}  // namespace platform::metrics
