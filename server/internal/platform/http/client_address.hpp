#pragma once
// The address a request comes from, for limits kept per client: the peer's IP without its port, or,
// when the peer is a proxy the operator trusts, the client that X-Forwarded-For names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.hpp"

namespace platform::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts no peer

  // "127.0.0.1, 10.0.0.0/8, ::1": IP addresses and CIDR ranges separated by commas (blanks around
  // entries ignored, empty entries skipped); nullopt when an entry is neither.
  static std::optional<TrustedProxies> Parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }

  // An IPv6 address, IPv4 ones in their mapped form (::ffff:a.b.c.d).
  using Address = std::array<std::uint8_t, 16>;
  bool Trusts(const Address& address) const;

 private:
  struct Range {
    Address base;
    int prefix;  // leading bits that must match
  };
  std::vector<Range> ranges_;
};

// The client's IP as text ("203.0.113.7", "2001:db8::1"). The peer's (from remote_addr), unless the
// peer is trusted: then X-Forwarded-For (all its lines, in order) is read from the right, each trusted
// hop passing to the address before it, and the first address not trusted is the client. Only a
// trusted hop appended what stands right of it, so that is the right-most address nobody could forge.
// An entry that is not an address ends the walk at the last hop known. remote_addr as it is when it
// holds no address.
std::string ClientIp(const Request& r, const TrustedProxies& proxies);

}  // namespace platform::http
