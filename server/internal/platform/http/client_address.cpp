/*
 * Reduces a request to one client IP, taken from its peer or from X-Forwarded-For, and parses the
 * proxy list that decides which. Addresses are compared as 16 bytes, IPv4 in mapped form, so one
 * prefix test serves both families. ClientIp asks the parsed list about the peer first, and reads
 * the forwarded hops only if the peer is trusted.
 */
#include "platform/http/client_address.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>


namespace platform::http {
namespace {

namespace ip = boost::asio::ip;
using Address = TrustedProxies::Address;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

// An address, or one followed by its port ("203.0.113.7:4711", "[2001:db8::1]:4711").
std::optional<Address> ParseHop(std::string_view text) {
  if (auto a = ParseAddress(text)) return a;
  if (text.size() > 2 && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return ParseAddress(text.substr(1, close - 1));
  }
  auto colon = text.rfind(':');
  // A second colon means IPv6 without brackets, where a port could not be told from the last
  // group.
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return ParseAddress(text.substr(0, colon));
}

std::string Text(const Address& a) {
  ip::address_v6 v6(a);
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 12 bits the first byte is compared whole and the second under 0xf0; with 0 bits the
    // loop never runs and every address matches.
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Splits the lines of X-Forwarded-For into its hops, left to right.
std::vector<std::string_view> Hops(const Request& r) {
  std::vector<std::string_view> hops;
  for (std::string_view line : r.headers.Values("X-Forwarded-For")) {
    while (!line.empty()) {
      auto comma = line.find(',');
      std::string_view hop = Trim(line.substr(0, comma));
      if (!hop.empty()) hops.push_back(hop);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return hops;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    // At the last entry npos + 1 would wrap to 0, remove nothing and repeat the entry forever.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    auto slash = entry.find('/');
    auto base = ParseAddress(entry.substr(0, slash));
    if (!base) return std::nullopt;
    bool v4 = ip::address_v6(*base).is_v4_mapped() && entry.substr(0, slash).find(':') == std::string_view::npos;
    int width = v4 ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > width) {
        return std::nullopt;
      }
    }
    proxies.ranges_.push_back({*base, prefix + (128 - width)});
  }
  return proxies;
}

bool TrustedProxies::Trusts(const Address& address) const {
  for (const Range& r : ranges_) {
    if (SamePrefix(address, r.base, r.prefix)) return true;
  }
  return false;
}

std::string ClientIp(const Request& r, const TrustedProxies& proxies) {
  auto peer = ParseHop(r.remote_addr);
  if (!peer) return r.remote_addr;
  Address client = *peer;
  if (proxies.Trusts(client)) {
    std::vector<std::string_view> hops = Hops(r);
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      auto hop = ParseHop(*it);
      if (!hop) break;
      client = *hop;
      // Assigning before this test leaves the left-most hop as the client when all are trusted.
      if (!proxies.Trusts(client)) break;
    }
  }
  return Text(client);
}

}  // namespace platform::http
