#pragma once
// `.env` files: NAME=value lines (optionally "export NAME=value" or "NAME: value"), full-line and
// trailing comments, single quotes (literal), double quotes (escapes \n \r \t \" \\ and ${VAR}),
// multi-line quoted values. Variables already in the environment are never overridden.

#include <map>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// Parses the text of a .env file; fails on the first malformed line.
Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

// Reads `path` and sets each variable that is not set yet. A missing or malformed file sets nothing.
Status LoadDotenv(const std::string& path);

}  // namespace platform
