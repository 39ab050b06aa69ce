// The order in which handshake steps are taken: by network, then by address,
// the network that has had the least work first. Costs are given by hand, in
// the same unit as the front's CPU microseconds; each case's order is worked
// out from them in its comment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CloudBackend/handshake_turns.h"

namespace brenmoor::cloud {
namespace {

// Takes the next step and reports its work done at once, as a handshake
// thread does; the network it came from ("" when none waited).
std::string TakeAndSpend(HandshakeTurns& turns, std::uint64_t cost) {
  const auto turn = turns.Next();
  if (!turn) return {};
  turns.Spent(turn->network, cost);
  return turn->network;
}

std::vector<std::string> Take(HandshakeTurns& turns, int count, std::uint64_t cost) {
  std::vector<std::string> taken;
  for (int i = 0; i < count; ++i) taken.push_back(TakeAndSpend(turns, cost));
  return taken;
}

// One address keeps a thousand whole ClientHellos waiting; a machine of
// another network sends its own after them. Its step is the next taken
// after the crowd's first, whether the steps measure a cost or none, and
// the crowd's own steps go oldest first.
TEST(CloudHandshakeTurns, AnotherNetworksStepGoesBeforeAFullQueueOfOneAddress) {
  for (const std::uint64_t cost : {0, 150}) {
    SCOPED_TRACE(cost);
    HandshakeTurns turns;
    std::vector<std::uint64_t> crowd;
    for (int i = 0; i < 1000; ++i) crowd.push_back(turns.Add({"198.51.100.7", "198.51.100.0/24"}));
    const auto first = turns.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ticket, crowd[0]);
    const std::uint64_t machine = turns.Add({"203.0.113.5", "203.0.113.0/24"});
    turns.Spent(first->network, cost);
    const auto second = turns.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ticket, machine);
    EXPECT_EQ(second->network, "203.0.113.0/24");
    turns.Spent(second->network, cost);
    const auto third = turns.Next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->ticket, crowd[1]);
    EXPECT_EQ(turns.waiting(), 998u);
  }
}

// Three crowd networks a, b, c, ten steps each, every step costing 100. After
// a, b, c and a again are taken (a's second step still being worked on),
// a machine's network d starts waiting: it joins level with b and c, which
// have had one turn each, and goes after them in this round, before a's
// third.
TEST(CloudHandshakeTurns, ANetworkThatStartsWaitingWaitsAtMostOneRound) {
  HandshakeTurns turns;
  for (const char* network : {"a", "b", "c"}) {
    for (int i = 0; i < 10; ++i) turns.Add({std::string(network) + "1", network});
  }
  EXPECT_EQ(Take(turns, 3, 100), (std::vector<std::string>{"a", "b", "c"}));
  const auto working = turns.Next();
  ASSERT_TRUE(working);
  EXPECT_EQ(working->network, "a");
  turns.Add({"d1", "d"});
  turns.Spent(working->network, 100);
  EXPECT_EQ(Take(turns, 4, 100), (std::vector<std::string>{"b", "c", "d", "a"}));
}

// Work weighs, not the count of steps: network a's steps cost 1000 each,
// b's 100. After a's first (1 + 1000 spent), b is taken while its spending
// is below a's: 9 steps bring it to 909, the 10th to 1010, then a again.
TEST(CloudHandshakeTurns, ANetworkWhoseStepsCostMoreIsTakenLessOften) {
  HandshakeTurns turns;
  for (int i = 0; i < 20; ++i) turns.Add({"a1", "a"});
  for (int i = 0; i < 20; ++i) turns.Add({"b1", "b"});
  std::vector<std::string> taken;
  for (int i = 0; i < 12; ++i) {
    const auto turn = turns.Next();
    ASSERT_TRUE(turn);
    taken.push_back(turn->network);
    turns.Spent(turn->network, turn->network == "a" ? 1000 : 100);
  }
  std::vector<std::string> expected{"a"};
  expected.insert(expected.end(), 10, "b");
  expected.push_back("a");
  EXPECT_EQ(taken, expected);
}

// A network that was away saves no credit: b has been served ten steps of
// 100 (1010 spent, the last taken at 909) when a starts waiting at 909.
// a is taken once to catch up, then the two alternate.
TEST(CloudHandshakeTurns, ANetworkBackFromAwayAlternatesWithTheOthers) {
  HandshakeTurns turns;
  for (int i = 0; i < 20; ++i) turns.Add({"b1", "b"});
  EXPECT_EQ(Take(turns, 10, 100), std::vector<std::string>(10, "b"));
  for (int i = 0; i < 5; ++i) turns.Add({"a1", "a"});
  EXPECT_EQ(Take(turns, 4, 100), (std::vector<std::string>{"a", "b", "a", "b"}));
}

// Within a network, its addresses take turns: an office's machine behind
// its own address is not held behind a crowd of the same /24.
TEST(CloudHandshakeTurns, AddressesOfOneNetworkTakeTurns) {
  HandshakeTurns turns;
  std::vector<std::uint64_t> crowd;
  for (int i = 0; i < 5; ++i) crowd.push_back(turns.Add({"198.51.100.7", "198.51.100.0/24"}));
  const std::uint64_t machine = turns.Add({"198.51.100.9", "198.51.100.0/24"});
  std::vector<std::uint64_t> taken;
  for (int i = 0; i < 4; ++i) {
    const auto turn = turns.Next();
    ASSERT_TRUE(turn);
    taken.push_back(turn->ticket);
    turns.Spent(turn->network, 100);
  }
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{crowd[0], machine, crowd[1], crowd[2]}));
}

// A step whose connection closed while it waited is never taken; one taken
// already cannot be removed; a network whose steps are all gone or done is
// forgotten, and nothing waits.
TEST(CloudHandshakeTurns, RemovedStepsAreNeverTakenAndEmptyNetworksAreForgotten) {
  HandshakeTurns turns;
  const std::uint64_t a1 = turns.Add({"a1", "a"});
  const std::uint64_t a2 = turns.Add({"a1", "a"});
  const std::uint64_t b1 = turns.Add({"b1", "b"});
  EXPECT_TRUE(turns.Remove(a1));
  EXPECT_FALSE(turns.Remove(a1));
  const auto first = turns.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ticket, a2);
  EXPECT_FALSE(turns.Remove(a2));
  EXPECT_TRUE(turns.Remove(b1));
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_FALSE(turns.Next());
  turns.Spent("a", 100);
  turns.Spent("never-seen", 100);
  EXPECT_FALSE(turns.Next());
}

}  // namespace
}  // namespace brenmoor::cloud
