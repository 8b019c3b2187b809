#pragma once
// The call site a caller passes down to be logged with (the database logger's "file:line").
// It is std::source_location wherever the standard library offers it. libstdc++ offers it only to
// compilers with __builtin_source_location (GCC 11, clang 15), so for older clang-based tools
// (clang-tidy 14) a stand-in with the same members, made of the builtins they do have, takes its place.

#include <source_location>

#if !defined(__cpp_lib_source_location)
#include <cstdint>
#endif

namespace platform {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

// NOLINTBEGIN(readability-identifier-naming): the members of std::source_location.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
// NOLINTEND(readability-identifier-naming)

#endif

}  // namespace platform
