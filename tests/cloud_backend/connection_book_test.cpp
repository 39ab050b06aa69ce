// What the front's connections hold and who gives way: places and memory
// shared out by network and then by address, and silent connections giving
// way before those whose bytes still come. Times are the book's own: each
// case says when every byte came and when it asks.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CloudBackend/connection_book.h"

namespace brenmoor::cloud {
namespace {

using std::chrono::milliseconds;

// Each case fills a front of `capacity` places with holders (network,
// address, how many), then asks for one more place.
TEST(CloudFrontShares, WhileThereIsRoomAnyoneGetsInOnceFullTheHeaviestNetworkThenAddressGivesWay) {
  struct Holding {
    const char* network;
    const char* address;
    int count;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Holding> held;
    PeerKeys newcomer;
    FairShares::Verdict verdict;
    PeerKeys in_place_of;  // when kInPlaceOf
  };
  using V = FairShares::Verdict;
  const std::vector<Case> cases = {
      {"an office behind one address while there is room", 300, {{"n1", "a1", 199}}, {"a1", "n1"}, V::kRoom, {}},
      {"full of one address: another network takes its place", 64, {{"n1", "a1", 64}}, {"b1", "n2"},
       V::kInPlaceOf, {"a1", "n1"}},
      {"full of many networks: the one holding most gives way", 9,
       {{"n1", "a1", 2}, {"n2", "a2", 4}, {"n3", "a3", 3}}, {"x", "n9"}, V::kInPlaceOf, {"a2", "n2"}},
      {"within the heaviest network, its heaviest address gives way", 9,
       {{"n1", "a1", 2}, {"n2", "a2", 2}, {"n2", "a3", 5}}, {"x", "n9"}, V::kInPlaceOf, {"a3", "n2"}},
      {"the heaviest network asks: refused, its own address holds most", 6, {{"n1", "a1", 4}, {"n2", "b1", 2}},
       {"a1", "n1"}, V::kRefused, {}},
      {"a network one short of the heaviest is refused, not swapped", 5, {{"n1", "a1", 3}, {"n2", "b1", 2}},
       {"b1", "n2"}, V::kRefused, {}},
      {"a network two short of the heaviest takes its place", 5, {{"n1", "a1", 4}, {"n2", "b1", 1}},
       {"b2", "n2"}, V::kInPlaceOf, {"a1", "n1"}},
      {"networks even: another address of the newcomer's network gives way", 8,
       {{"n1", "a1", 4}, {"n2", "b1", 3}, {"n2", "b2", 1}}, {"b2", "n2"}, V::kInPlaceOf, {"b1", "n2"}},
      {"networks even and addresses even: refused", 8, {{"n1", "a1", 4}, {"n2", "b1", 2}, {"n2", "b2", 2}},
       {"b2", "n2"}, V::kRefused, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairShares shares(c.capacity);
    for (const Holding& holding : c.held) {
      for (int i = 0; i < holding.count; ++i) shares.Add(PeerKeys{holding.address, holding.network});
    }
    PeerKeys from{"unset", "unset"};
    EXPECT_EQ(shares.Admit(c.newcomer, &from), c.verdict);
    if (c.verdict == V::kInPlaceOf) {
      EXPECT_EQ(from.address, c.in_place_of.address);
      EXPECT_EQ(from.network, c.in_place_of.network);
    }
  }
}

TEST(CloudFrontShares, PlacesGivenBackAreFreeAgainAndCountedOff) {
  FairShares shares(3);
  const PeerKeys a{"a1", "n1"};
  const PeerKeys b{"b1", "n2"};
  shares.Add(a);
  shares.Add(a);
  shares.Add(b);
  EXPECT_EQ(shares.held(), 3u);
  EXPECT_EQ(shares.HeldBy(a), 2u);
  EXPECT_EQ(shares.HeldByNetwork("n2"), 1u);
  EXPECT_EQ(shares.Admit(b, nullptr), FairShares::Verdict::kRefused);
  shares.Remove(a);
  EXPECT_EQ(shares.HeldBy(a), 1u);
  EXPECT_EQ(shares.Admit(b, nullptr), FairShares::Verdict::kRoom);
  shares.Remove(a);
  shares.Remove(b);
  EXPECT_EQ(shares.held(), 0u);
  EXPECT_EQ(shares.HeldByNetwork("n1"), 0u);
}


// Amounts other than places (bytes): a newcomer takes from the heaviest
// network only when, after the holding that gives way, that network would
// still hold as much as the newcomer's.
TEST(CloudFrontShares, AmountsAreWeighedWithWhatTheNewcomerNeedsAndWhatGivesWay) {
  struct Holding {
    const char* network;
    const char* address;
    std::size_t amount;
  };
  struct Case {
    const char* name;
    std::vector<Holding> held;
    PeerKeys newcomer;
    FairShares::Verdict verdict;
    PeerKeys in_place_of;
  };
  using V = FairShares::Verdict;
  const std::vector<Case> cases = {
      {"room for the need", {{"n1", "a1", 800}}, {"b1", "n2"}, V::kRoom, {}},
      {"one network holds it all", {{"n1", "a1", 1000}}, {"b1", "n2"}, V::kInPlaceOf, {"a1", "n1"}},
      {"even after the swap", {{"n1", "a1", 600}, {"n2", "b1", 400}}, {"b2", "n2"}, V::kInPlaceOf, {"a1", "n1"}},
      // 600 - 100 would be below 450 + 100: refused, though n1 holds more.
      {"not heavier by need and holding", {{"n1", "a1", 600}, {"n2", "b1", 400}, {"n2", "b2", 50}}, {"b1", "n2"},
       V::kRefused, {}},
      {"within the newcomer's network, its heaviest address", {{"n1", "a1", 600}, {"n2", "b1", 400}, {"n2", "b2", 50}},
       {"b3", "n2"}, V::kInPlaceOf, {"b1", "n2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairShares shares(1000);
    for (const Holding& holding : c.held) shares.Add(PeerKeys{holding.address, holding.network}, holding.amount);
    PeerKeys from{"unset", "unset"};
    EXPECT_EQ(shares.Admit(c.newcomer, 100, 100, &from), c.verdict);
    if (c.verdict == V::kInPlaceOf) {
      EXPECT_EQ(from.address, c.in_place_of.address);
      EXPECT_EQ(from.network, c.in_place_of.network);
    }
  }
}

const platform::SteadyTime kStart = platform::SteadyTime{} + std::chrono::hours(1);

platform::SteadyTime At(int ms) { return kStart + milliseconds(ms); }

// A book and the owners told to give their connections up.
struct Book {
  explicit Book(std::size_t places, std::size_t bytes = 1u << 30, std::size_t state = 1000)
      : book(ConnectionBook::Settings{places, bytes, state}) {}
  ConnectionBook::Handle Enter(const PeerKeys& keys, std::uint64_t id, int ms) {
    return book.Enter(keys, {nullptr, id}, At(ms), given_up);
  }
  bool Charge(const ConnectionBook::Handle& entry, std::size_t bytes, int ms) {
    return book.Charge(entry, bytes, At(ms), given_up);
  }
  // The ids given up since the last call.
  std::vector<std::uint64_t> TakeGivenUp() {
    std::vector<std::uint64_t> ids;
    for (const ConnectionBook::Owner& owner : given_up) ids.push_back(owner.id);
    given_up.clear();
    return ids;
  }
  ConnectionBook book;
  std::vector<ConnectionBook::Owner> given_up;
};

// A connection taken at 0 ms that has received `total` bytes by `ms`, asked
// at `probe` whether it is silent. Silent: 1000 ms after it was taken, once
// nothing has come for 1500 ms or what came is under 128 bytes a second for
// every second past the first.
TEST(CloudConnectionBook, AConnectionFallsSilentWhenItsBytesStopOrOnlyTrickle) {
  struct Arrival {
    int ms;
    std::uint64_t total;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    int probe;
    bool silent;
  };
  std::vector<Arrival> thousand_a_second;  // a slow link: 100 bytes every 100 ms for 3 s
  for (int ms = 100; ms <= 3000; ms += 100) thousand_a_second.push_back({ms, static_cast<std::uint64_t>(ms)});
  const std::vector<Case> cases = {
      {"never a byte, within its first second", {}, 999, false},
      {"never a byte, after it", {}, 1000, true},
      // 1000 ms + 1 byte / 128 bytes a second = 1007.8 ms.
      {"the first byte of a ClientHello, then nothing", {{10, 1}}, 1007, false},
      {"the first byte of a ClientHello, a moment later", {{10, 1}}, 1008, true},
      {"a whole ClientHello, then nothing for less than 1.5 s", {{5, 517}}, 1504, false},
      {"a whole ClientHello, then nothing for 1.5 s", {{5, 517}}, 1505, true},
      {"a thousand bytes a second, still coming", thousand_a_second, 3000, false},
      {"a thousand bytes a second, stopped 1.499 s ago", thousand_a_second, 4499, false},
      {"a thousand bytes a second, stopped 1.5 s ago", thousand_a_second, 4500, true},
      {"a byte every 900 ms", {{900, 1}, {1800, 2}, {2700, 3}}, 2700, true},
      {"silent at first, then a sane pace", {{2000, 2000}}, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book(10);
    const ConnectionBook::Handle entry = book.Enter({"a1", "n1"}, 1, 0);
    for (const Arrival& arrival : c.arrivals) book.book.Heard(entry, arrival.total, At(arrival.ms));
    EXPECT_EQ(book.book.held(At(c.probe)).silent_places, c.silent ? 1u : 0u);
  }
}

// Ten places: five machines of one network whose bytes still come, and five
// silent connections of two others. While any is silent, a newcomer takes a
// silent one's place, whatever its own network holds, and a sending one
// never gives way; the silent ones are shared out among themselves.
TEST(CloudConnectionBook, WhileAnyIsSilentOnlyASilentConnectionGivesWay) {
  Book book(10);
  std::vector<ConnectionBook::Handle> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(book.Enter({"10.0.1." + std::to_string(i), "10.0.1.0/24"}, 100 + i, 0));
  }
  for (int i = 0; i < 3; ++i) held.push_back(book.Enter({"10.0.2.1", "10.0.2.0/24"}, 200 + i, 0));
  for (int i = 0; i < 2; ++i) held.push_back(book.Enter({"10.0.3.1", "10.0.3.0/24"}, 300 + i, 0));
  for (int i = 0; i < 5; ++i) book.book.Heard(held[static_cast<std::size_t>(i)], 600, At(500));
  ASSERT_EQ(book.book.held(At(1500)).silent_places, 5u);

  // The network holding the most places, all sending: a silent place of the
  // network holding the most silent ones, its oldest.
  held.push_back(book.Enter({"10.0.1.9", "10.0.1.0/24"}, 109, 1500));
  ASSERT_TRUE(held.back());
  EXPECT_EQ(book.TakeGivenUp(), std::vector<std::uint64_t>{200});
  // A silent network is refused while it holds as many silent places as any.
  EXPECT_FALSE(book.Enter({"10.0.2.1", "10.0.2.0/24"}, 203, 1500));
  EXPECT_FALSE(book.Enter({"10.0.3.1", "10.0.3.0/24"}, 302, 1500));
  EXPECT_TRUE(book.TakeGivenUp().empty());
  // Other networks take the silent places down to the last: each that of
  // the network holding the most silent ones (ties to the later name).
  for (int i = 0; i < 4; ++i) {
    held.push_back(book.Enter({"10.0.9." + std::to_string(i), "10.0.9.0/24"}, 900 + i, 1500));
    ASSERT_TRUE(held.back());
  }
  EXPECT_EQ(book.TakeGivenUp(), (std::vector<std::uint64_t>{300, 201, 301, 202}));
  EXPECT_EQ(book.book.held(At(1500)).silent_places, 0u);
  // Then, as without silent ones, the network holding the most gives way
  // (10.0.1.0/24, six), its address holding the most (ties to the later name).
  held.push_back(book.Enter({"10.0.8.1", "10.0.8.0/24"}, 800, 1500));
  ASSERT_TRUE(held.back());
  EXPECT_EQ(book.TakeGivenUp(), std::vector<std::uint64_t>{109});
  // A connection dropped leaves: its place is free again.
  held.pop_back();
  EXPECT_EQ(book.book.held(At(1500)).places, 9u);
}

// A loop behind its work reads late: a connection whose ClientHello waits
// unread on its socket is heard before it would give way as silent, and
// the next silent one gives way instead. One refused its first memory is
// read no more, and what waits on it does not count.
TEST(CloudConnectionBook, ASilentConnectionWhoseBytesWaitUnreadIsHeardBeforeItGivesWay) {
  std::map<std::uint64_t, std::uint64_t> waiting = {{1, 400}, {6, 1}};
  auto unread = [&waiting](const ConnectionBook::Owner& owner) {
    const auto found = waiting.find(owner.id);
    return found == waiting.end() ? std::uint64_t{0} : found->second;
  };
  {
    ConnectionBook book(ConnectionBook::Settings{3, 1u << 30, 1000, unread});
    std::vector<ConnectionBook::Owner> given_up;
    std::vector<ConnectionBook::Handle> held;
    held.push_back(book.Enter({"10.0.1.1", "10.0.1.0/24"}, {nullptr, 1}, At(0), given_up));
    held.push_back(book.Enter({"10.0.1.1", "10.0.1.0/24"}, {nullptr, 2}, At(0), given_up));
    held.push_back(book.Enter({"10.0.2.1", "10.0.2.0/24"}, {nullptr, 3}, At(0), given_up));
    ASSERT_EQ(book.held(At(1500)).silent_places, 3u);
    // The oldest of the network holding the most silent ones is 1, whose
    // 400 bytes wait: 1000 ms + 400 / 128 s is past now, it is sending.
    held.push_back(book.Enter({"10.0.9.1", "10.0.9.0/24"}, {nullptr, 9}, At(1500), given_up));
    ASSERT_TRUE(held.back());
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].id, 3u);
    EXPECT_EQ(book.held(At(1500)).silent_places, 1u);
  }
  {
    ConnectionBook book(ConnectionBook::Settings{2, 1000, 1000, unread});
    std::vector<ConnectionBook::Owner> given_up;
    const ConnectionBook::Handle refused = book.Enter({"10.0.5.1", "10.0.5.0/24"}, {nullptr, 6}, At(0), given_up);
    const ConnectionBook::Handle holder = book.Enter({"10.0.5.1", "10.0.5.0/24"}, {nullptr, 5}, At(0), given_up);
    ASSERT_TRUE(book.Charge(holder, 1000, At(0), given_up));
    ASSERT_FALSE(book.Charge(refused, 1000, At(0), given_up));
    const ConnectionBook::Handle newcomer = book.Enter({"10.0.9.2", "10.0.9.0/24"}, {nullptr, 7}, At(1500), given_up);
    ASSERT_TRUE(newcomer);
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].id, 6u);
  }
}

// Twenty connections of one address, each having sent a whole ClientHello
// that waits unread behind its turn for a handshake thread: by their timers
// they look silent two seconds on, but each is heard sending when asked
// (300 bytes: silent only at 1000 ms + 300 / 128 s). More of them than the
// book asks at once: a machine of another network that needs a place, or
// its TLS state, takes the oldest's all the same.
TEST(CloudConnectionBook, ACrowdWhoseBytesAllWaitUnreadGivesWayAsASendingOne) {
  auto unread = [](const ConnectionBook::Owner&) { return std::uint64_t{300}; };
  struct Case {
    const char* name;
    std::size_t places;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"the places are all taken", 20, 1u << 30},
      {"the memory is all taken", 100, 20 * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBook book(ConnectionBook::Settings{c.places, c.bytes, 1000, unread});
    std::vector<ConnectionBook::Owner> given_up;
    std::vector<ConnectionBook::Handle> crowd;
    for (std::uint64_t id = 1; id <= 20; ++id) {
      crowd.push_back(book.Enter({"10.0.1.1", "10.0.1.0/24"}, {nullptr, id}, At(0), given_up));
      ASSERT_TRUE(book.Charge(crowd.back(), 1000, At(0), given_up));
    }
    ASSERT_EQ(book.held(At(2000)).silent_places, 20u);
    const ConnectionBook::Handle machine = book.Enter({"10.0.9.1", "10.0.9.0/24"}, {nullptr, 99}, At(2000), given_up);
    ASSERT_TRUE(machine);
    EXPECT_TRUE(book.Charge(machine, 1000, At(2000), given_up));
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].id, 1u);
  }
}

// A connection whose ClientHello waits for a handshake thread is not silent
// however long it waits, and gives way only as a sending one. Once the step
// is done its timers count again: taken at 0 with 300 bytes heard, it would
// have fallen silent at 1000 ms + 300 / 128 s, long past at 5000 ms.
TEST(CloudConnectionBook, AConnectionWaitingForOurWorkIsNotSilent) {
  Book book(3);
  const ConnectionBook::Handle queued = book.Enter({"10.0.1.1", "10.0.1.0/24"}, 1, 0);
  const ConnectionBook::Handle silent = book.Enter({"10.0.2.1", "10.0.2.0/24"}, 2, 0);
  book.book.Waiting(queued);
  EXPECT_EQ(book.book.held(At(5000)).silent_places, 1u);
  const ConnectionBook::Handle newcomer = book.Enter({"10.0.9.1", "10.0.9.0/24"}, 9, 5000);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(book.TakeGivenUp(), std::vector<std::uint64_t>{});
  const ConnectionBook::Handle another = book.Enter({"10.0.8.1", "10.0.8.0/24"}, 8, 5000);
  ASSERT_TRUE(another);
  EXPECT_EQ(book.TakeGivenUp(), std::vector<std::uint64_t>{2});
  book.book.Heard(queued, 300, At(5000));
  EXPECT_EQ(book.book.held(At(5000)).silent_places, 1u);
}

// Memory for TLS states (here 1000 bytes each, ten at most), held by a flood
// of one address that sent one byte on each connection, and asked for by a
// machine of another network; for IPv4, IPv6 and the two mixed. Within its
// first second the flood is not yet silent: the heaviest network's oldest
// gives way all the same. The flood itself gets no more.
TEST(CloudConnectionBook, MemoryIsSharedByNetworkAndTheHeaviestNetworksOldestGivesItUp) {
  struct Case {
    PeerKeys flood;
    PeerKeys machine;
    int asks_at;
  };
  const PeerKeys v4_flood{"203.0.113.7", "203.0.113.0/24"};
  const PeerKeys v6_flood{"2001:db8:aa:1::/64", "2001:db8:aa::/48"};
  const PeerKeys v4_machine{"198.51.100.9", "198.51.100.0/24"};
  const PeerKeys v6_machine{"2001:db8:bb:1::/64", "2001:db8:bb::/48"};
  const std::vector<Case> cases = {
      {v4_flood, v4_machine, 1500}, {v6_flood, v6_machine, 1500}, {v6_flood, v4_machine, 1500},
      {v4_flood, v6_machine, 1500}, {v4_flood, v4_machine, 100},  {v6_flood, v6_machine, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood.network + " against " + c.machine.network + " at " + std::to_string(c.asks_at) + " ms");
    Book book(100, 10 * 1000);
    std::vector<ConnectionBook::Handle> flood;
    int charged = 0;
    for (int i = 0; i < 12; ++i) {
      flood.push_back(book.Enter(c.flood, static_cast<std::uint64_t>(i), 0));
      charged += book.Charge(flood.back(), 1000, 10) ? 1 : 0;
      book.book.Heard(flood.back(), 1, At(10));
    }
    EXPECT_EQ(charged, 10);
    const ConnectionBook::Handle machine = book.Enter(c.machine, 99, c.asks_at);
    ASSERT_TRUE(machine);
    EXPECT_TRUE(book.Charge(machine, 1000, c.asks_at));
    EXPECT_EQ(book.TakeGivenUp(), std::vector<std::uint64_t>{0});
    // The flood's next asks its own network, which holds the most.
    EXPECT_FALSE(book.Charge(flood[10], 1000, c.asks_at));
    // What gave way is counted off once, however often it is closed.
    book.book.Leave(flood[0]);
    EXPECT_EQ(book.book.held(At(c.asks_at)).bytes, 10u * 1000);
    EXPECT_EQ(book.book.HeldByNetwork(c.machine.network, At(c.asks_at)).bytes, 1000u);
  }
}

// An office behind one address holding all the memory is held back only by
// itself: its own next machine is refused, another address of its network
// takes from it, and a connection being answered never gives way.
TEST(CloudConnectionBook, AnOfficeHoldingAllTheMemoryAndConnectionsBeingAnsweredKeepIt) {
  Book book(100, 4 * 1000);
  const PeerKeys office{"192.0.2.10", "192.0.2.0/24"};
  std::vector<ConnectionBook::Handle> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(book.Enter(office, static_cast<std::uint64_t>(i), 0));
    ASSERT_TRUE(book.Charge(held.back(), 1000, 0));
  }
  held.push_back(book.Enter(office, 10, 0));
  EXPECT_FALSE(book.Charge(held.back(), 1000, 0));
  held.push_back(book.Enter({"192.0.2.11", "192.0.2.0/24"}, 11, 0));
  EXPECT_TRUE(book.Charge(held.back(), 1000, 0));
  EXPECT_EQ(book.TakeGivenUp(), std::vector<std::uint64_t>{0});
  for (std::size_t i = 1; i < 4; ++i) ASSERT_TRUE(book.book.Answering(held[i]));
  // Three being answered and one of another address: nothing to take.
  held.push_back(book.Enter({"198.51.100.1", "198.51.100.0/24"}, 12, 0));
  EXPECT_FALSE(book.Charge(held.back(), 1000, 0));
  // Nor places: two, both answered.
  Book places(2);
  std::vector<ConnectionBook::Handle> answered;
  for (std::uint64_t id = 0; id < 2; ++id) {
    answered.push_back(places.Enter(office, id, 0));
    ASSERT_TRUE(places.book.Answering(answered.back()));
  }
  EXPECT_FALSE(places.Enter({"198.51.100.1", "198.51.100.0/24"}, 2, 5000));
  EXPECT_TRUE(places.TakeGivenUp().empty());
}

}  // namespace
}  // namespace brenmoor::cloud
