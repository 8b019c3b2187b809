/*
 * Stores header lines and route parameters as ordered pairs searched linearly, collects a
 * handler's answer, and converts query and path text to and from percent-encoded form. An answer's
 * status is fixed by the first WriteHeader, Write or StartStream, with 0 meaning that none is set
 * yet. Until StartStream, Write gathers bytes in memory; from then on each piece goes straight to
 * the AnswerStream, and one failed send makes the writer drop all later pieces.
 */
#include "platform/http/types.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace platform::http {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes one byte as a percent sign and two upper-case hex digits, so a slash (0x2F) becomes %2F.
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  text::AppendHexByte(out, c, /*upper_case=*/true);
}

}  // namespace

// The view points into the stored line, so it must not be used after that line is changed or
// deleted. A header with an empty value looks the same as a missing one here; Has tells them
// apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : lines_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : lines_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// Deleting first removes every spelling of the name, so one line is left. That line goes to the
// end of the list, not to the place of the old one.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { lines_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Unlike header names, parameter names must match in case. The view points into params.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The last pair has no "&" after it; without this test npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    // The key is decoded before the comparison, so "a%62=1" is found under "ab". Splitting comes
    // before decoding, which keeps an escaped "&" or "=" inside its key or value.
    std::string key = QueryUnescape(pair.substr(0, eq));
    if (key == name) {
      // Only the first "=" splits, so "a=b=c" gives "b=c" for "a". A bare "a" gives an empty
      // string, just as an absent key does.
      return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    }
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!streaming_) {
    body_.append(data);
    return;
  }
  // A broken stream stays broken: once a send fails, no later piece reaches the connection, and
  // streamed_ counts only the pieces that were taken.
  if (stream_broken_ || data.empty()) return;
  stream_broken_ = !stream_->Send(data);
  if (!stream_broken_) streamed_ += data.size();
}

bool ResponseWriter::StartStream() {
  // A second call returns false even while the first stream is working well, and changes nothing.
  if (stream_ == nullptr || streaming_) return false;
  if (status_ == 0) status_ = 200;
  // Set before Begin, so that if Begin fails later writes are dropped in the streaming branch of
  // Write instead of piling up in body_.
  streaming_ = true;
  stream_broken_ = !stream_->Begin(status_, headers_);
  return !stream_broken_;
}

void WritePlainError(ResponseWriter& w, std::string_view message, int status) {
  // A length set for the answer the handler had planned would not fit the error text.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Has no effect when a status was written earlier; the message is then still written, under that
  // earlier status.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && text::HexValue(s[i + 1]) >= 0 &&
               text::HexValue(s[i + 2]) >= 0) {
      // For "%2F" this is 2 << 4 | 15 = 47, the slash.
      out.push_back(static_cast<char>(text::HexValue(s[i + 1]) << 4 | text::HexValue(s[i + 2])));
      // With the loop's own step this passes all three characters, and decoded output is not
      // scanned again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  // Works byte by byte on unsigned values, so a UTF-8 character of two bytes becomes two escapes,
  // for example %C3%A9.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (unsigned char c : s) {
    // "/" is not kept, so a value holding one stays a single segment. A space becomes %20 here,
    // since "+" stands for itself in a path.
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

}  // namespace platform::http
