#include "platform/http/client_address.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(TrustedProxies, ParsesAddressesAndRangesAndRefusesAnythingElse) {
  struct Case {
    const char* list;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {" 127.0.0.1 , 10.0.0.0/8,,::1 ", true},
      {"2001:db8::/32,192.168.1.0/24", true},
      {"0.0.0.0/0", true},
      {"localhost", false},
      {"10.0.0.0/33", false},
      {"::1/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/8x", false},
      {"10.0.0.1:80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrustedProxies::Parse(c.list).has_value(), c.valid) << c.list;
  }
}

// The client as the limiter sees it: the peer's IP, or behind trusted proxies the right-most
// address of X-Forwarded-For that is not one of them.
TEST(ClientIp, TrustsForwardedForOnlyFromTrustedPeers) {
  const TrustedProxies proxies = *TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8, ::1");
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // header lines
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.7:4711", {}, "203.0.113.7"},
      {"[2001:db8::5]:4711", {}, "2001:db8::5"},
      {"203.0.113.7:4711", {"198.51.100.1"}, "203.0.113.7"},  // an untrusted peer names nobody
      {"127.0.0.1:4711", {}, "127.0.0.1"},
      {"127.0.0.1:4711", {"198.51.100.1"}, "198.51.100.1"},
      {"[::1]:4711", {"198.51.100.1"}, "198.51.100.1"},
      // What the client wrote stands left of what the proxy appended.
      {"127.0.0.1:4711", {"1.1.1.1, 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1:4711", {"1.1.1.1, 198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1:4711", {"1.1.1.1", "198.51.100.1 , 10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1:4711", {"10.0.0.2, 10.1.2.3"}, "10.0.0.2"},  // every hop trusted: the first
      {"127.0.0.1:4711", {"1.1.1.1, junk"}, "127.0.0.1"},     // a hop that is no address ends the walk
      {"127.0.0.1:4711", {"junk, 198.51.100.1:5000"}, "198.51.100.1"},
      {"127.0.0.1:4711", {"[2001:db8::9]:80"}, "2001:db8::9"},
      {"127.0.0.1:4711", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1:4711", {""}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Request r;
    r.remote_addr = c.peer;
    for (const char* line : c.forwarded) r.headers.Add("X-Forwarded-For", line);
    std::string trace = c.peer;
    for (const char* line : c.forwarded) trace += std::string(" | ") + line;
    EXPECT_EQ(ClientIp(r, proxies), c.client) << trace;
  }
}

TEST(ClientIp, TrustsNobodyByDefault) {
  Request r;
  r.remote_addr = "127.0.0.1:4711";
  r.headers.Add("X-Forwarded-For", "198.51.100.1");
  EXPECT_EQ(ClientIp(r, TrustedProxies()), "127.0.0.1");
}

}  // namespace
}  // namespace platform::http
