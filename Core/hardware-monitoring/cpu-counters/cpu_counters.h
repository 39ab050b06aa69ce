#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/counters/counters.h"

namespace brenmoor::hardware {

// What one sample of the processor counters read: the total usage and, per
// physical core, the usage and the clock of the core's first logical
// processor. Missing counters read 0.
struct CpuCounterSample {
  double total_usage = 0.0;              // percent
  std::vector<double> core_usages;       // percent, core_count entries
  std::vector<double> core_frequencies;  // MHz, core_count entries
};

// Physical cores to assume when the topology cannot be read: half the
// logical processors (two threads per core), at least 1.
std::int32_t EstimatedCoreCount(int logical_processors);

// The processor query of the hardware monitor: total processor time, and for
// every physical core the processor time and clock of one logical processor
// of that core. The hardware monitor's implementation derives from this
// class, so the members below are the implementation's own.
//
// InitializePDH runs once, before the object is shared; afterwards the query
// handles and core_count are read-only. SampleCounters collects the query and
// writes the three last-value members: its caller holds the monitor's
// sample mutex so that a rate is never split between two threads'
// collections.
class CpuCounters {
 public:
  // Reads this machine's counters.
  CpuCounters();
  // Reads the given counters (tests pass a FakeCounters or ProcCounters on a
  // fixture tree); null means this machine's.
  explicit CpuCounters(std::shared_ptr<platform::PerformanceCounters> counters);
  ~CpuCounters();

  CpuCounters(const CpuCounters&) = delete;
  CpuCounters& operator=(const CpuCounters&) = delete;

  // Opens the query, counts the physical cores, adds 1 + 2 x core_count
  // counters and primes the query (two collections 100 ms apart) so that the
  // first sample already has rates. Logs each step at DEBUG to "sensors".
  void InitializePDH();

  // The counter's value; 0.0 for an empty slot or a failed read.
  double GetCounterValue(platform::CounterHandle counter) const;

  // True while the query is open.
  bool IsInitialized() const;

  // Collects the query once (when open) and reads every counter: the total
  // into last_cpu_usage, core i into core_usage[i] and core_frequency_mhz[i].
  CpuCounterSample SampleCounters();

  // Closes the query and frees the counter slots (the implementation's
  // destructor does this before it waits for its other threads).
  void ClosePDH();

  // The counters this query reads; the processor builder asks them for the
  // processor layout on every record.
  platform::PerformanceCounters& counters() const { return *counters_; }

  std::unique_ptr<platform::CounterQuery> pdh_query;  // null when opening failed
  platform::CounterHandle cpu_total_counter;          // "\Processor(_Total)\% Processor Time"
  std::vector<platform::CounterHandle> core_counters;            // "% Processor Time" of core i
  std::vector<platform::CounterHandle> core_frequency_counters;  // "Processor Frequency" of core i
  std::int32_t core_count = 0;  // physical cores; 0 when the query could not be opened
  double last_cpu_usage = 0.0;
  std::vector<double> core_usage;          // core_count entries
  std::vector<double> core_frequency_mhz;  // core_count entries
  // The logical processor each core's counters read (p(i)), core_count entries.
  std::vector<int> core_processors;

 private:
  std::shared_ptr<platform::PerformanceCounters> counters_;
};

}  // namespace brenmoor::hardware
