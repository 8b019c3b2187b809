#pragma once
// ANSI colours of the log lines and reports meant for a terminal (request log, database log, panic
// report): the codes, and a painter that writes them only when colour is on.

#include <string>
#include <string_view>

namespace platform::colour {

inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kMagenta = "\033[35m";
inline constexpr std::string_view kCyan = "\033[36m";
inline constexpr std::string_view kBoldRed = "\033[31;1m";
inline constexpr std::string_view kBoldGreen = "\033[32;1m";
inline constexpr std::string_view kBoldYellow = "\033[33;1m";
inline constexpr std::string_view kBoldBlue = "\033[34;1m";
inline constexpr std::string_view kBoldMagenta = "\033[35;1m";
inline constexpr std::string_view kBoldCyan = "\033[36;1m";

// Appends to `out`: a colour, text, the reset. With colour off, the text alone.
class Painter {
 public:
  Painter(std::string& out, bool colour) : out_(out), colour_(colour) {}

  void Open(std::string_view code) {
    if (colour_) out_.append(code);
  }
  void Close() {
    if (colour_) out_.append(kReset);
  }
  void Piece(std::string_view code, std::string_view text) {
    Open(code);
    out_.append(text);
    Close();
  }

 private:
  std::string& out_;
  bool colour_;
};

}  // namespace platform::colour
