#include "platform/http/request_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// Requests that match no route count under "unmatched", which keeps a route's counters as any route
// does.
TEST(RequestMetrics, EveryAnswerIsCountedUnderItsCodeOrZeroOnceTheCodesOutnumberTheSlots) {
  RequestMetrics metrics;
  int status = 0;
  Handler handler = metrics.Measure()([&status](ResponseWriter& w, Request&) { w.WriteHeader(status); });
  auto answer = [&](int code, int times) {
    status = code;
    for (int i = 0; i < times; ++i) {
      Request r;
      ResponseWriter w;
      handler(w, r);
    }
  };
  answer(700, 2);  // out of range: 0
  for (int code = 400; code < 420; ++code) answer(code, 1);
  answer(401, 3);
  answer(419, 1);  // past the slots: 0

  metrics::Exposition out;
  metrics.Collect(out);
  auto count_of = [&](const std::string& code) -> std::string {
    std::string series = R"(reply_assistant_http_requests_total{method="any",route="unmatched",code=")" + code + "\"} ";
    std::size_t at = out.text().find(series);
    if (at == std::string::npos) return "absent";
    at += series.size();
    return out.text().substr(at, out.text().find('\n', at) - at);
  };
  // Slot one went to code 0; the next fifteen codes have their own; 415-419 join code 0.
  EXPECT_EQ(count_of("0"), "8");
  EXPECT_EQ(count_of("400"), "1");
  EXPECT_EQ(count_of("401"), "4");
  EXPECT_EQ(count_of("414"), "1");
  EXPECT_EQ(count_of("415"), "absent");
  EXPECT_LT(out.text().find("code=\"0\""), out.text().find("code=\"400\""));  // by code
}

}  // namespace
}  // namespace platform::http
