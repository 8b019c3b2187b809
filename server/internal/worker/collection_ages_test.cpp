// The oldest-waiting-monitor age, on a clock the test moves.

#include "worker/collection_ages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace worker {
namespace {

platform::Uuid Id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return platform::Uuid(bytes);
}

model::CompetitorMonitor Monitor(std::uint8_t id, std::string keyword, std::string handle, std::int64_t created) {
  model::CompetitorMonitor m;
  m.id = Id(id);
  m.user_id = Id(100);
  m.brand_name = std::move(keyword);
  m.x_handle = std::move(handle);
  m.is_active = true;
  m.created_at = platform::Time::FromUnix(created);
  return m;
}

class CollectionAgesTest : public ::testing::Test {
 protected:
  std::int64_t now = 10'000;
  CollectionAges ages{[this] { return platform::Time::FromUnix(now); }};
};

TEST_F(CollectionAgesTest, NothingListedOrEverythingCollectedReadsZero) {
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);
  ages.BeginCycle({});
  now += 50;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);

  auto a = Monitor(1, "", "alice", 9'990);
  ages.BeginCycle({a});
  ages.Collected(a);
  now += 500;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);  // between cycles, nothing waits
}

TEST_F(CollectionAgesTest, AWaitingMonitorAgesFromItsLastCollectionAndNewOnesFromTheirCreation) {
  auto a = Monitor(1, "", "alice", 5'000);   // before the first list: counted from the list
  auto b = Monitor(2, "rust", "", 5'000);
  ages.BeginCycle({a, b});
  now += 10;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 10);
  ages.Collected(a);
  now += 5;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 15);  // b still waits since the list
  ages.Collected(b);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);

  // Next cycle: a was collected at 10'010, b at 10'015; c was created after the first list.
  now = 10'900;
  auto c = Monitor(3, "cpp", "", 10'600);
  ages.BeginCycle({a, b, c});
  EXPECT_EQ(ages.OldestWaitingSeconds(), 890);
  ages.Collected(a);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 885);
  ages.Collected(b);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 300);  // c, from its creation
  ages.Collected(c);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);
}

TEST_F(CollectionAgesTest, AMonitorNotCollectedKeepsAgeingAcrossCycles) {
  auto a = Monitor(1, "", "alice", 10'000);
  auto b = Monitor(2, "", "bob", 10'000);
  ages.BeginCycle({a, b});
  ages.Collected(a);  // b's fetch failed, or the cycle stopped before it
  now += 900;
  ages.BeginCycle({a, b});
  ages.Collected(a);
  now += 900;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 1800);
}

TEST_F(CollectionAgesTest, MonitorsSharingAPageAreCollectedTogether) {
  // The account form and a keyword equal to the handle read the same timeline.
  auto a = Monitor(1, "", "alice", 10'000);
  auto b = Monitor(2, "alice", "alice", 10'000);
  auto c = Monitor(3, "alice", "", 10'000);  // a search: another page
  ages.BeginCycle({a, b, c});
  now += 20;
  ages.Collected(a);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 20);
  ages.Collected(c);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);
}

TEST_F(CollectionAgesTest, DroppedUnlistedAndPagelessMonitorsDoNotWait) {
  auto a = Monitor(1, "", "alice", 10'000);
  auto b = Monitor(2, "", "bob", 10'000);
  auto pageless = Monitor(3, "", "", 10'000);
  ages.BeginCycle({a, b, pageless});
  now += 30;
  ages.Dropped(a.id);  // paused during the cycle
  ages.Collected(b);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);

  ages.BeginCycle({a, b});
  now += 30;
  ages.BeginCycle({b});  // a deleted: forgotten at the next list
  ages.Collected(b);
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);
}

TEST_F(CollectionAgesTest, ALostLeadForgetsAndTheNextListStartsTheCountAfresh) {
  auto a = Monitor(1, "", "alice", 10'000);
  ages.BeginCycle({a});
  now += 100;
  ages.Forget();
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);
  now += 86'400;  // another server led meanwhile
  ages.BeginCycle({a});
  now += 7;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 7);
}

TEST_F(CollectionAgesTest, ACreationAheadOfTheClockReadsAsNoWait) {
  ages.BeginCycle({Monitor(1, "", "alice", 10'000)});
  now = 9'990;
  EXPECT_EQ(ages.OldestWaitingSeconds(), 0);
}

}  // namespace
}  // namespace worker
