#pragma once
// The date a tweet's page shows in its title ("Mar 5, 2024 · 7:09 PM UTC"), read into a time.

#include <optional>
#include <string_view>

#include "platform/time.hpp"

namespace scraper::detail {

// Reads a date title such as "Mar 5, 2024 · 7:09 PM UTC"; nullopt when it does not fit.
// A zone other than UTC takes the offset the local zone uses under that abbreviation, else 0.
std::optional<platform::Time> ParseTweetDate(std::string_view title);

}  // namespace scraper::detail
