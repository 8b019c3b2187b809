#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "worker/monitor_worker.hpp"

namespace worker {
namespace {

platform::Uuid UserNo(int n) {
  return platform::Uuid::Parse(fmt::format("8ba7b810-9dad-11d1-80b4-{:012}", n)).value();
}

// Monitors named by their handle, in the listed order, each of the user whose number it carries.
std::vector<model::CompetitorMonitor> Listed(const std::vector<std::pair<int, std::string>>& items) {
  std::vector<model::CompetitorMonitor> out;
  for (const auto& [user, handle] : items) {
    model::CompetitorMonitor m;
    m.user_id = UserNo(user);
    m.x_handle = handle;
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> Handles(const std::vector<model::CompetitorMonitor>& monitors) {
  std::vector<std::string> out;
  for (const auto& m : monitors) out.push_back(m.x_handle);
  return out;
}

TEST(BeginTurnsWith, EachTurnStartsWithTheGivenUserAndKeepsEveryMonitor) {
  // Three users in turns: 1, 2, 3 have a first monitor, 1 and 3 a second, 3 a third.
  const std::vector<std::pair<int, std::string>> listed = {{1, "a1"}, {2, "b1"}, {3, "c1"}, {1, "a2"},
                                                           {3, "c2"}, {3, "c3"}};
  struct Case {
    int first_user;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {1, {"a1", "b1", "c1", "a2", "c2", "c3"}},
      {2, {"b1", "c1", "a1", "c2", "a2", "c3"}},
      {3, {"c1", "a1", "b1", "c2", "a2", "c3"}},
      {4, {"a1", "b1", "c1", "a2", "c2", "c3"}},  // a user gone since: the turns wrap to the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_user);
    auto monitors = Listed(listed);
    BeginTurnsWith(monitors, UserNo(c.first_user));
    EXPECT_EQ(Handles(monitors), c.order);
  }
}

}  // namespace
}  // namespace worker
