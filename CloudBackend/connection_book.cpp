/*
 * Decides which client connection loses its place or memory when the front runs out of either.
 * FairShares keeps amounts per network and address, sorted so the heaviest is at hand;
 * ConnectionBook holds four of them, two for all places and bytes and two for the part held by
 * silent connections. A connection passes from Enter through Charge, Heard and Waiting to
 * Answering, after which it can no longer be displaced, and ends in Leave or with its last handle.
 * Public methods take the one mutex and the private helpers rely on it being held. A displaced
 * connection is struck from the accounts at once, but closing its socket is left to the caller
 * through `given_up`.
 */
#include "CloudBackend/connection_book.h"

#include <algorithm>

namespace brenmoor::cloud {

FairShares::Verdict FairShares::Admit(const PeerKeys& keys, std::size_t need, std::size_t yields,
                                      PeerKeys* in_place_of) const {
  // The first test keeps the subtraction from wrapping when set_capacity has gone below what is
  // held. With capacity 0, as the silent shares have, any need above zero falls through to the
  // comparison of holders.
  if (held_ <= capacity_ && need <= capacity_ - held_) return Verdict::kRoom;
  if (networks_by_amount_.empty()) return Verdict::kRefused;
  const auto& [heaviest_amount, heaviest] = *networks_by_amount_.rbegin();
  // With need and yields 1 and a newcomer's network holding 3, the heaviest must hold at least 5,
  // so that both end at 4. With yields 0 it need only hold 4.
  if (heaviest != keys.network && heaviest_amount >= HeldByNetwork(keys.network) + need + yields) {
    if (in_place_of) *in_place_of = PeerKeys{networks_.at(heaviest).addresses_by_amount.rbegin()->second, heaviest};
    return Verdict::kInPlaceOf;
  }
  // No other network is heavy enough, so the same comparison is made between addresses of the
  // newcomer's own network. An address never displaces itself here.
  const auto own = networks_.find(keys.network);
  if (own == networks_.end()) return Verdict::kRefused;
  const auto& [address_amount, address] = *own->second.addresses_by_amount.rbegin();
  if (address != keys.address && address_amount >= HeldBy(keys) + need + yields) {
    if (in_place_of) *in_place_of = PeerKeys{address, keys.network};
    return Verdict::kInPlaceOf;
  }
  return Verdict::kRefused;
}

void FairShares::Add(const PeerKeys& keys, std::size_t amount) {
  // A zero amount is common, as when a connection without memory falls silent, and must not leave
  // an empty network in the maps.
  if (amount == 0) return;
  Network& network = networks_[keys.network];
  // The amount is part of the sorted key, so the old pair has to go before the amount changes;
  // otherwise a stale pair would stay behind and be picked as heaviest.
  networks_by_amount_.erase({network.amount, keys.network});
  network.amount += amount;
  networks_by_amount_.emplace(network.amount, keys.network);
  std::size_t& address = network.addresses[keys.address];
  network.addresses_by_amount.erase({address, keys.address});
  address += amount;
  network.addresses_by_amount.emplace(address, keys.address);
  held_ += amount;
}

void FairShares::Remove(const PeerKeys& keys, std::size_t amount) {
  const auto found = networks_.find(keys.network);
  if (found == networks_.end() || amount == 0) return;
  Network& network = found->second;
  const auto address = network.addresses.find(keys.address);
  if (address == network.addresses.end()) return;
  // Taking no more than the address holds keeps the address, network and total amounts from
  // wrapping below zero, and the three in step.
  amount = std::min(amount, address->second);
  network.addresses_by_amount.erase({address->second, keys.address});
  address->second -= amount;
  if (address->second > 0) {
    network.addresses_by_amount.emplace(address->second, keys.address);
  } else {
    network.addresses.erase(address);
  }
  networks_by_amount_.erase({network.amount, keys.network});
  network.amount -= amount;
  if (network.amount > 0) {
    networks_by_amount_.emplace(network.amount, keys.network);
  } else {
    // Emptied networks and addresses are dropped, so Admit can count on each network in the sorted
    // set having at least one address.
    networks_.erase(found);
  }
  held_ -= amount;
}

std::size_t FairShares::HeldBy(const PeerKeys& keys) const {
  const auto network = networks_.find(keys.network);
  if (network == networks_.end()) return 0;
  const auto address = network->second.addresses.find(keys.address);
  return address == network->second.addresses.end() ? 0 : address->second;
}

std::size_t FairShares::HeldByNetwork(const std::string& network) const {
  const auto found = networks_.find(network);
  return found == networks_.end() ? 0 : found->second.amount;
}

class ConnectionBook::Entry {
 public:
  PeerKeys keys;
  Owner owner;
  std::uint64_t sequence = 0;  // orders connections taken at the same instant
  platform::SteadyTime taken;
  platform::SteadyTime last_heard;
  // Part of the key in turning_silent_, so it may change only while the entry is unscheduled.
  platform::SteadyTime silent_at;
  std::uint64_t heard = 0;
  // Counted in bytes_ until the entry is gone, and in silent_bytes_ as well while it is silent.
  std::size_t charged = 0;
  enum class Stage { kYielding, kAnswering, kGone } stage = Stage::kYielding;
  bool silent = false;
  bool scheduled = false;
  bool unread = false;  // refused its first memory: no longer read
  bool waiting = false;  // its bytes wait for our work: not silent meanwhile
  int list = -1;  // in yielding_[keys.address].lists[list], or none
};

bool ConnectionBook::ByAge::operator()(const Entry* a, const Entry* b) const {
  // The sequence breaks ties; without it a set would take two connections of the same instant for
  // one and drop the second.
  return a->taken != b->taken ? a->taken < b->taken : a->sequence < b->sequence;
}

bool ConnectionBook::Yielding::empty() const {
  return std::all_of(std::begin(lists), std::end(lists), [](const auto& list) { return list.empty(); });
}

ConnectionBook::ConnectionBook(Settings settings)
    : state_bytes_(std::max<std::size_t>(settings.state_bytes, 1)),
      unread_(std::move(settings.unread)),
      places_(settings.places),
      bytes_(settings.bytes) {}

ConnectionBook::~ConnectionBook() = default;

void ConnectionBook::set_places(std::size_t places) {
  std::lock_guard lock(mutex_);
  // Lowering the number closes nobody. Enter then swaps one connection for another until enough
  // have left.
  places_.set_capacity(places);
}

std::size_t ConnectionBook::places() const {
  std::lock_guard lock(mutex_);
  return places_.capacity();
}

// 0 is silent without memory, 1 silent with memory, 2 sending without, 3 sending with; OldestOf
// counts on this layout.
int ConnectionBook::ListOf(const Entry& entry) { return (entry.silent ? 0 : 2) + (entry.charged > 0 ? 1 : 0); }

void ConnectionBook::List(Entry& entry) {
  // Called after `silent` or `charged` has changed, so the old listing is removed by the index
  // stored in the entry, not by ListOf.
  Unlist(entry);
  if (entry.stage != Entry::Stage::kYielding) return;
  entry.list = ListOf(entry);
  yielding_[entry.keys.address].lists[entry.list].insert(&entry);
}

void ConnectionBook::Unlist(Entry& entry) {
  if (entry.list < 0) return;
  const auto found = yielding_.find(entry.keys.address);
  if (found != yielding_.end()) {
    found->second.lists[entry.list].erase(&entry);
    if (found->second.empty()) yielding_.erase(found);
  }
  entry.list = -1;
}

void ConnectionBook::Schedule(Entry& entry) {
  Unschedule(entry);
  turning_silent_.emplace(entry.silent_at, &entry);
  entry.scheduled = true;
}

void ConnectionBook::Unschedule(Entry& entry) {
  if (entry.scheduled) turning_silent_.erase({entry.silent_at, &entry});
  entry.scheduled = false;
}

// Moves only the silent shares; places_ and bytes_ count the connection either way.
void ConnectionBook::SetSilent(Entry& entry, bool silent) {
  if (entry.silent == silent) return;
  if (silent) {
    silent_places_.Add(entry.keys);
    silent_bytes_.Add(entry.keys, entry.charged);
  } else {
    silent_places_.Remove(entry.keys);
    silent_bytes_.Remove(entry.keys, entry.charged);
  }
  entry.silent = silent;
  List(entry);
}

// Every sending connection whose time to fall silent has come.
void ConnectionBook::Catch(platform::SteadyTime now) {
  // No timer drives this: Enter, Charge, Heard and the two reports call it first, so silence is up
  // to date as of their `now`.
  while (!turning_silent_.empty() && turning_silent_.begin()->first <= now) {
    Entry& entry = *turning_silent_.begin()->second;
    turning_silent_.erase(turning_silent_.begin());
    entry.scheduled = false;
    SetSilent(entry, true);
  }
}

void ConnectionBook::Forget(Entry& entry) {
  // A displaced connection comes here again when its handle is left or dropped; without this its
  // amounts would be subtracted twice.
  if (entry.stage == Entry::Stage::kGone) return;
  places_.Remove(entry.keys);
  bytes_.Remove(entry.keys, entry.charged);
  if (entry.silent) {
    silent_places_.Remove(entry.keys);
    silent_bytes_.Remove(entry.keys, entry.charged);
  }
  Unlist(entry);
  Unschedule(entry);
  entry.stage = Entry::Stage::kGone;
  entry.silent = false;
}

ConnectionBook::Entry* ConnectionBook::OldestOf(const std::string& address, bool silent, bool with_memory_only) {
  const auto found = yielding_.find(address);
  if (found == yielding_.end()) return nullptr;
  const int bare = silent ? 0 : 2;
  const auto& with_memory = found->second.lists[bare + 1];
  Entry* oldest = with_memory.empty() ? nullptr : *with_memory.begin();
  if (with_memory_only) return oldest;
  const auto& without = found->second.lists[bare];
  if (!without.empty() && (!oldest || ByAge()(*without.begin(), oldest))) oldest = *without.begin();
  return oldest;
}

// The silent connection that gives way to `need` more for `keys`: of the
// network holding more silent ones than the newcomer's, its heaviest
// address, its oldest. One whose bytes wait unread is heard first, and
// gives way only if that leaves it silent. When all those heard had bytes
// waiting (a crowd's handshakes queued behind their turns, many at once),
// `heard_sending` is set: then they were not silent, and the caller takes
// its room as though none were.
ConnectionBook::Entry* ConnectionBook::SilentToGiveWay(FairShares& silent, const PeerKeys& keys, std::size_t need,
                                                       bool with_memory_only, platform::SteadyTime now,
                                                       bool& heard_sending) {
  heard_sending = false;
  for (int tries = 0; tries < 16 && silent.held() > 0; ++tries) {
    PeerKeys from;
    // Silent shares have no room of their own, so the answer is either whom to take from or a
    // refusal. A refusal leaves `heard_sending` false, and the caller then spares the sending
    // connections too.
    if (silent.Admit(keys, need, 0, &from) != FairShares::Verdict::kInPlaceOf) return nullptr;
    Entry* victim = OldestOf(from.address, true, with_memory_only);
    if (!victim) return nullptr;
    const std::uint64_t waiting = victim->unread || !unread_ ? 0 : unread_(victim->owner);
    if (waiting == 0) return victim;
    // The waiting bytes are counted now, so a later Heard with the same total adds nothing and
    // does not renew the quiet time.
    Hear(*victim, victim->heard + waiting, now);
    if (victim->silent) return victim;
  }
  heard_sending = true;
  return nullptr;
}

ConnectionBook::Handle ConnectionBook::Enter(const PeerKeys& keys, Owner owner, platform::SteadyTime now,
                                             std::vector<Owner>& given_up) {
  std::lock_guard lock(mutex_);
  Catch(now);
  if (places_.capacity() == 0) return nullptr;
  if (places_.held() >= places_.capacity()) {
    // While any connection is silent, only a silent one gives way: that of
    // the network holding more silent places than the newcomer's (so a
    // network whose connections all send takes one whatever it holds), and
    // silent floods do not take turns in each other's places.
    PeerKeys from;
    Entry* victim = nullptr;
    // Starts true so that, with nobody silent, the ordinary shares decide.
    bool heard_sending = true;
    if (silent_places_.held() > 0) victim = SilentToGiveWay(silent_places_, keys, 1, false, now, heard_sending);
    if (!victim && heard_sending) {
      if (places_.Admit(keys, &from) != FairShares::Verdict::kInPlaceOf) return nullptr;
      // Silent ones can still be left here when the tries ran out. If the address has only
      // connections being answered, none is found and the newcomer is refused.
      victim = OldestOf(from.address, false, false);
      if (!victim) victim = OldestOf(from.address, true, false);
    }
    if (!victim) return nullptr;
    given_up.push_back(victim->owner);
    Forget(*victim);
  }
  // A connection dropped without a word leaves all the same: the book
  // holds no pointer to what no one holds.
  Handle entry(new Entry, [this](Entry* gone) {
    {
      // The deleter locks the book, so the last handle must not be dropped by code that already
      // holds the mutex, such as the `unread` callback.
      std::lock_guard lock(mutex_);
      Forget(*gone);
    }
    delete gone;
  });
  entry->keys = keys;
  entry->owner = owner;
  entry->sequence = next_sequence_++;
  entry->taken = now;
  entry->last_heard = now;
  // The same time Hear gives for zero bytes: a connection that sends nothing turns silent 1 s
  // after it was taken.
  entry->silent_at = now + std::min<platform::SteadyTime::duration>(kSilenceGrace, kSilenceQuiet);
  places_.Add(keys);
  List(*entry);
  Schedule(*entry);
  return entry;
}

bool ConnectionBook::Charge(const Handle& handle, std::size_t bytes, platform::SteadyTime now,
                            std::vector<Owner>& given_up) {
  std::lock_guard lock(mutex_);
  Entry& entry = *handle;
  // More than the whole capacity could never fit, and trying would displace others in vain. Memory
  // must be charged before Answering, since afterwards this refuses.
  if (entry.stage != Entry::Stage::kYielding || bytes > bytes_.capacity()) return false;
  Catch(now);
  // One victim may free too little, so several can go. The call may still end in false after some
  // were displaced, and those in `given_up` are to be closed all the same.
  while (bytes_.held() + bytes > bytes_.capacity()) {
    // Memory is taken back as places are: from a silent connection while
    // any holds some, from the heaviest network's oldest, and never from
    // the one asking.
    Entry* victim = nullptr;
    bool heard_sending = true;
    if (silent_bytes_.held() > 0) victim = SilentToGiveWay(silent_bytes_, entry.keys, bytes, true, now, heard_sending);
    if (PeerKeys from;
        !victim && heard_sending &&
        bytes_.Admit(entry.keys, bytes, state_bytes_, &from) == FairShares::Verdict::kInPlaceOf) {
      victim = OldestOf(from.address, false, true);
      if (!victim) victim = OldestOf(from.address, true, true);
    }
    if (!victim || victim == &entry) {
      if (entry.charged == 0) entry.unread = true;
      return false;
    }
    given_up.push_back(victim->owner);
    Forget(*victim);
  }
  const bool first = entry.charged == 0;
  entry.charged += bytes;
  bytes_.Add(entry.keys, bytes);
  if (entry.silent) silent_bytes_.Add(entry.keys, bytes);
  // Only the first charge changes the list, from without memory to with memory.
  if (first) List(entry);
  return true;
}

void ConnectionBook::Heard(const Handle& handle, std::uint64_t total, platform::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Entry& entry = *handle;
  // A repeated total must not push the quiet time back, except that it ends a wait.
  if (entry.stage != Entry::Stage::kYielding || (total <= entry.heard && !entry.waiting)) return;
  entry.waiting = false;
  Catch(now);
  Hear(entry, std::max(total, entry.heard), now);
}

void ConnectionBook::Waiting(const Handle& handle) {
  std::lock_guard lock(mutex_);
  Entry& entry = *handle;
  if (entry.stage != Entry::Stage::kYielding) return;
  entry.waiting = true;
  // Off the schedule, Catch cannot turn it silent until Heard puts it back.
  Unschedule(entry);
  SetSilent(entry, false);
}

void ConnectionBook::Hear(Entry& entry, std::uint64_t total, platform::SteadyTime now) {
  Unschedule(entry);
  entry.heard = total;
  entry.last_heard = now;
  const auto paced = std::chrono::duration_cast<platform::SteadyTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(total, std::uint64_t{1} << 40) * 1000000000 / kSaneBytesPerSecond)));
  // The earlier of two limits. 256 bytes earn 2 s, so when they come 0.5 s after the start the
  // limits are 2 s and 3 s, and quiet decides. 64 bytes by 1.6 s earn 0.5 s, a limit of 1.5 s
  // already past, so the connection is silent at once.
  entry.silent_at = std::min(now + kSilenceQuiet, entry.taken + kSilenceGrace + paced);
  if (entry.silent_at > now) {
    SetSilent(entry, false);
    Schedule(entry);
  } else {
    SetSilent(entry, true);
  }
}

bool ConnectionBook::Answering(const Handle& handle) {
  std::lock_guard lock(mutex_);
  Entry& entry = *handle;
  if (entry.stage != Entry::Stage::kYielding) return false;
  // Only the silent shares are given back; its place and bytes still weigh on its network until it
  // leaves.
  if (entry.silent) {
    silent_places_.Remove(entry.keys);
    silent_bytes_.Remove(entry.keys, entry.charged);
    entry.silent = false;
  }
  Unlist(entry);
  Unschedule(entry);
  entry.stage = Entry::Stage::kAnswering;
  return true;
}

void ConnectionBook::Leave(const Handle& handle) {
  if (!handle) return;
  std::lock_guard lock(mutex_);
  Forget(*handle);
}

ConnectionBook::Held ConnectionBook::held(platform::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Catch(now);
  return Held{places_.held(), silent_places_.held(), bytes_.held(), silent_bytes_.held()};
}

ConnectionBook::Held ConnectionBook::HeldByNetwork(const std::string& network, platform::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Catch(now);
  return Held{places_.HeldByNetwork(network), silent_places_.HeldByNetwork(network), bytes_.HeldByNetwork(network),
              silent_bytes_.HeldByNetwork(network)};
}

}  // namespace brenmoor::cloud
