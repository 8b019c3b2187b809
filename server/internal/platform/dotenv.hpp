#pragma once
// `.env` files: NAME=value lines (optionally "export NAME=value" or "NAME: value"), full-line and
// trailing comments, single quotes (literal), double quotes (escapes \n \r \t \" \\ and ${VAR}),
// multi-line quoted values. Variables already in the environment are never overridden.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform {

inline constexpr std::string_view kDotenvMissing = "dotenv.missing";  // the file does not exist or cannot be opened

// Parses the text of a .env file (a leading UTF-8 byte order mark is skipped); fails on the first
// malformed line with "SOURCE:LINE: reason". Each `$` expansion that gives nothing (its variable unset
// or empty) adds "SOURCE:LINE: ..." to `warnings` when given.
Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text, std::string_view source = ".env",
                                                       std::vector<std::string>* warnings = nullptr);

// Reads `path` and sets each variable that is not set yet. A missing file (kDotenvMissing), an
// unreadable one or a malformed one sets nothing; the warnings of a file that was applied are appended
// to `warnings`.
Status LoadDotenv(const std::string& path, std::vector<std::string>* warnings = nullptr);

}  // namespace platform
