/*
 * Plays the machine's network tables with answers held in memory. A test fills them through the
 * setters, the code under test reads copies through the NetTables methods, and the call counts and
 * ping list show what it asked. One mutex guards all of this state, so a test may change answers
 * while another thread reads.
 */
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "Platform/net_tables/net_tables.h"

namespace brenmoor::platform {

// Network tables for tests: interfaces, counters, owner tables, process
// names and ping answers set by the test, with a count of what was asked.
class FakeNetTables : public NetTables {
 public:
  std::vector<InterfaceDescription> ListInterfaces() override {
    std::lock_guard lock(mutex_);
    ++list_calls_;
    auto result = interfaces_;
    for (auto& item : result) {
      // Counters set by index replace those given with the interface; without such an entry the
      // interface keeps its own.
      if (const auto found = counters_.find(item.index); found != counters_.end()) item.counters = found->second;
    }
    return result;
  }

  // Looks only at what SetCounters stored: counters given inside SetInterfaces are not found here.
  // These reads are not counted.
  std::optional<InterfaceCounters> ReadCounters(std::uint32_t index) override {
    std::lock_guard lock(mutex_);
    const auto found = counters_.find(index);
    if (found == counters_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::vector<SocketOwner>> ReadSocketOwners(SocketTable table) override {
    std::lock_guard lock(mutex_);
    // Counted before the look-up, so reads of an unreadable table count too.
    ++table_reads_;
    const auto found = tables_.find(table);
    // A table set to an empty list is found and returns no rows; only one never set, or reset with
    // nullopt, is unreadable.
    if (found == tables_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> ReadProcessName(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    ++name_calls_;
    const auto found = names_.find(pid);
    if (found == names_.end()) return std::nullopt;
    return found->second;
  }

  // Answers at once: the timeout is ignored, and the stored milliseconds are returned without any
  // waiting.
  std::optional<double> Ping(const std::string& host, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    // Noted before the look-up, so hosts that do not answer appear too, once for each time they
    // were asked.
    pinged_.push_back(host);
    const auto found = ping_answers_.find(host);
    if (found == ping_answers_.end()) return std::nullopt;
    return found->second;
  }

  void SetInterfaces(std::vector<InterfaceDescription> interfaces) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(interfaces);
  }
  // Counters of `index`, both for the listing and for ReadCounters; nullopt
  // makes the interface unreadable.
  void SetCounters(std::uint32_t index, std::optional<InterfaceCounters> counters) {
    std::lock_guard lock(mutex_);
    if (counters) {
      counters_[index] = *counters;
    } else {
      counters_.erase(index);
    }
  }
  // nullopt makes the table unreadable.
  void SetTable(SocketTable table, std::optional<std::vector<SocketOwner>> rows) {
    std::lock_guard lock(mutex_);
    if (rows) {
      tables_[table] = std::move(*rows);
    } else {
      tables_.erase(table);
    }
  }
  void SetProcessName(std::uint32_t pid, std::string name) {
    std::lock_guard lock(mutex_);
    names_[pid] = std::move(name);
  }
  // nullopt makes pings of `host` fail.
  void SetPingAnswer(const std::string& host, std::optional<double> milliseconds) {
    std::lock_guard lock(mutex_);
    if (milliseconds) {
      ping_answers_[host] = *milliseconds;
    } else {
      ping_answers_.erase(host);
    }
  }

  int ListCalls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
  }
  int TableReads() const {
    std::lock_guard lock(mutex_);
    return table_reads_;
  }
  int NameCalls() const {
    std::lock_guard lock(mutex_);
    return name_calls_;
  }
  std::vector<std::string> Pinged() const {
    std::lock_guard lock(mutex_);
    return pinged_;
  }

 private:
  // Mutable so that the const getters can lock it. It is not recursive, so a method holding it
  // must not call another one that locks.
  mutable std::mutex mutex_;
  std::vector<InterfaceDescription> interfaces_;
  std::map<std::uint32_t, InterfaceCounters> counters_;
  std::map<SocketTable, std::vector<SocketOwner>> tables_;
  std::map<std::uint32_t, std::string> names_;
  std::map<std::string, double> ping_answers_;
  std::vector<std::string> pinged_;
  int list_calls_ = 0;
  int name_calls_ = 0;
  int table_reads_ = 0;
};

}  // namespace brenmoor::platform
