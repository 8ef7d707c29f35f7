#include <gtest/gtest.h>

#include <cstdint>

#include "internal/http/budget_impl.h"

namespace {

using http::detail::BodyBudget;
using http::detail::BodyGrant;
using http::detail::kUnbudgetedBodyBytes;

TEST(BodyBudget, GrantsOneBodyLargerThanTheWholeBudgetWhenNothingIsHeld) {
  BodyBudget budget(100);
  uint64_t ticket = 0;
  EXPECT_TRUE(budget.TryTake(1000, ticket));
  EXPECT_EQ(ticket, 0u);
  // Over the limit now: even a byte waits until the large body is given back.
  uint64_t other = 0;
  EXPECT_FALSE(budget.TryTake(1, other));
  EXPECT_NE(other, 0u);
  budget.Give(1000, 0);
  EXPECT_TRUE(budget.TryTake(1, other));
  EXPECT_EQ(other, 0u);  // granted: its place in line is gone
}

TEST(BodyBudget, RefusesWhatWouldPassTheLimitAndKeepsTheWaitersInArrivalOrder) {
  BodyBudget budget(100);
  uint64_t holder = 0, large = 0, small = 0;
  ASSERT_TRUE(budget.TryTake(60, holder));
  EXPECT_FALSE(budget.TryTake(50, large));  // 110 > 100: waits, first in line
  // 30 would fit beside the 60, but the larger body came first and keeps its turn.
  EXPECT_FALSE(budget.TryTake(30, small));
  EXPECT_FALSE(budget.TryTake(30, small));  // asking again keeps the same place
  budget.Give(60, 0);
  EXPECT_FALSE(budget.TryTake(30, small));  // still behind the large body
  EXPECT_TRUE(budget.TryTake(50, large));
  EXPECT_TRUE(budget.TryTake(30, small));
  uint64_t late = 0;
  EXPECT_FALSE(budget.TryTake(21, late));  // 50 + 30 + 21 > 100
  budget.Give(30, 0);
  EXPECT_TRUE(budget.TryTake(21, late));
}

TEST(BodyBudget, AWaiterThatGoesAwayGivesUpItsPlaceInLine) {
  BodyBudget budget(100);
  uint64_t holder = 0, first = 0, second = 0;
  ASSERT_TRUE(budget.TryTake(90, holder));
  ASSERT_FALSE(budget.TryTake(50, first));
  ASSERT_FALSE(budget.TryTake(5, second));
  budget.Give(0, first);  // its connection ended while it waited
  EXPECT_TRUE(budget.TryTake(5, second));
}

TEST(BodyGrant, TheFirstBytesOfABodyTakeNothingFromTheBudget) {
  BodyBudget budget(100);
  BodyGrant small(budget);
  EXPECT_EQ(small.room(), kUnbudgetedBodyBytes);
  EXPECT_TRUE(small.GrowTo(kUnbudgetedBodyBytes));
  EXPECT_EQ(small.room(), kUnbudgetedBodyBytes);
  // The whole budget is still there for another body.
  uint64_t ticket = 0;
  EXPECT_TRUE(budget.TryTake(100, ticket));
  budget.Give(100, 0);
}

TEST(BodyGrant, ChargesOnlyTheGrowthAndGivesEverythingBackWhenDone) {
  BodyBudget budget(100);
  {
    BodyGrant grant(budget);
    ASSERT_TRUE(grant.GrowTo(kUnbudgetedBodyBytes + 40));
    EXPECT_EQ(grant.room(), kUnbudgetedBodyBytes + 40);
    ASSERT_TRUE(grant.GrowTo(kUnbudgetedBodyBytes + 70));  // 30 more, not 70
    EXPECT_TRUE(grant.GrowTo(kUnbudgetedBodyBytes + 10));  // smaller: already held
    EXPECT_EQ(grant.room(), kUnbudgetedBodyBytes + 70);

    BodyGrant other(budget);
    EXPECT_FALSE(other.GrowTo(kUnbudgetedBodyBytes + 31));  // 70 + 31 > 100
    EXPECT_EQ(other.room(), kUnbudgetedBodyBytes);
    // `other` ends while it waits: its place in line goes with it.
  }
  uint64_t ticket = 0;
  EXPECT_TRUE(budget.TryTake(100, ticket));
  EXPECT_EQ(ticket, 0u);
}

}  // namespace
