/*
 * Builds the head of an HTTP/1.x answer as text, along with a few helpers for header values.
 * AppendAnswerHead writes the status line, then the handler's headers sorted through an array of
 * pointers, then the date and the lines that say how the body is delimited and whether the
 * connection stays open. Its return value tells the caller whether body bytes may follow. The sort
 * order and the printed names both come from CanonicalAt, so they can't disagree.
 */
#include "platform/http/wire_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace platform::http {
namespace {

void AppendInt(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion can't run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// A letter is upper case at the start and after each "-", lower case elsewhere: "x-request-ID"
// reads as "X-Request-Id". Working by index avoids building a changed copy of the name.
char CanonicalAt(std::string_view name, std::size_t i) {
  return (i == 0 || name[i - 1] == '-') ? text::ToUpper(name[i]) : text::ToLower(name[i]);
}

// Repeated names keep their order.
bool CanonicalLess(std::string_view a, std::string_view b) {
  // Compares the canonical forms, so spellings that differ only in case are equal. "content-type"
  // and "Content-Length" agree up to the hyphen, then "T" against "L" puts the length first.
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = CanonicalAt(a, i);
    char y = CanonicalAt(b, i);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

// These lines describe framing and connection reuse, which AppendAnswerHead decides from
// AnswerHead and the body size; a copy from the handler could contradict them.
bool SkippedResponseHeader(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    // Needed before the next step: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The view points at this thread's buffer, which a later call on the same thread overwrites once
// the second has changed. Copy the text if it must last longer.
std::string_view HttpDate() {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English names keep the date independent of the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return text;
}

bool AppendAnswerHead(std::string& out, const AnswerHead& h, const Headers& headers, std::size_t body_size) {
  out.append(h.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendInt(out, static_cast<std::uint64_t>(h.status));
  out.push_back(' ');
  std::string_view reason = StatusText(h.status);
  if (reason.empty()) {
    // A code that StatusText doesn't know still gets a phrase: 299 gives "299 status code 299".
    out.append("status code ");
    AppendInt(out, static_cast<std::uint64_t>(h.status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");

  const auto& lines = headers.lines();
  std::array<const std::pair<std::string, std::string>*, 32> small;
  std::vector<const std::pair<std::string, std::string>*> large;
  const std::pair<std::string, std::string>** sorted = small.data();
  // Up to 32 lines are sorted without a heap allocation. The array holds pointers into headers, so
  // headers must not change until the lines are written.
  if (lines.size() > small.size()) {
    large.resize(lines.size());
    sorted = large.data();
  }
  std::size_t n = 0;
  bool has_date = false;
  for (const auto& line : lines) {
    if (SkippedResponseHeader(line.first)) continue;
    has_date = has_date || EqualFold(line.first, "Date");
    // Insertion sort: a handful of lines, stable for repeated names.
    std::size_t j = n++;
    // The strict comparison stops at an equal name, so a second Set-Cookie lands behind the first.
    while (j > 0 && CanonicalLess(line.first, sorted[j - 1]->first)) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = &line;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = sorted[i]->first;
    for (std::size_t k = 0; k < name.size(); ++k) out.push_back(CanonicalAt(name, k));
    out.append(": ").append(sorted[i]->second).append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");
  // 1xx, 204 and 304 answers have no body in HTTP, so they get neither a length nor chunked
  // framing.
  bool body_allowed = !(h.status >= 100 && h.status < 200) && h.status != 204 && h.status != 304;
  if (h.streamed) {
    if (body_allowed && h.version >= 11) out.append("Transfer-Encoding: chunked\r\n");
  } else if (body_allowed && (!h.head_request || body_size > 0)) {
    out.append("Content-Length: ");
    AppendInt(out, body_size);
    out.append("\r\n");
  }
  // Only a departure from the version's default is announced: HTTP/1.1 connections persist unless
  // told otherwise, HTTP/1.0 ones close.
  if (!h.keep_alive && h.version >= 11) {
    out.append("Connection: close\r\n");
  } else if (h.keep_alive && h.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  // For HEAD the head may state a length, yet no body bytes may follow.
  return body_allowed && !h.head_request;
}

std::string ClosingAnswer(std::string_view status_line, std::string_view body) {
  std::string out;
  out.append("HTTP/1.1 ").append(status_line);
  // No Content-Length is sent; the end of the connection marks the end of the body, so the caller
  // has to close it after sending.
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace platform::http
