/*
 * Gathers load samples by machine state and posts their percentiles to the cloud backend as
 * rollups, together with process signatures and a summary of the machine. AddSample fills a
 * bounded queue; the worker moves each sample into the series of its state and then lets
 * MaybeFlush decide whether something is due, so exports and connectivity probes are driven by
 * arriving samples, not by a timer. The queue and the stop state are guarded by queue_mutex_,
 * while the series, the summary and the reachability state have no lock, so ProcessPendingSamples
 * must not run on two threads at once. Failures are logged or swallowed and do not reach the
 * thread that delivers samples.
 */
#include "Core/che/cloud_exporter.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <sstream>

#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/inventory_readers.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/file_version/file_version.h"
#include "Platform/paths/paths.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::HttpRequest;
using brenmoor::platform::HttpResponse;

// CheckConnectivity probes this path too, so a good probe concerns the address the rollups go to.
constexpr char kRollupPath[] = "/functions/v1/ingest-rollup";
constexpr char kSignaturesPath[] = "/functions/v1/ingest-signatures";
// Given to each of the four request phases separately; it is not a limit on the whole request.
constexpr auto kPostPhase = std::chrono::milliseconds(1200);
// Six hours in steady nanoseconds; the LL makes the whole product 64-bit, as it does not fit into
// 32 bits.
constexpr std::int64_t kSignaturesQuiet = 6LL * 3600 * 1'000'000'000;
constexpr std::size_t kMaxSignatures = 20;
// At one sample in ten of a 1 s poll this is more than eleven hours.
constexpr std::size_t kMaxQueuedSamples = 4096;

// Intervals are measured on this clock so that setting the system time neither stretches nor
// shortens them. The fields holding such times use 0 for "not yet".
std::int64_t SteadyNs(brenmoor::platform::SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::int64_t UnixSeconds(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::int64_t UnixMillis(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Goes through local time because a zone's offset need not be a whole number of hours. At
// UTC+5:30, 10:10 UTC is 15:40 local; the hour starts at 15:00 local, which is 09:30 UTC, where
// rounding the Unix time would give 10:00 UTC.
std::int64_t LocalHourStart(std::int64_t unix_seconds) {
  const std::time_t now = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_min = 0;
  local.tm_sec = 0;
  // tm_isdst still holds what localtime_r found, which lets mktime tell apart the two passes of an
  // hour repeated when summer time ends.
  return static_cast<std::int64_t>(std::mktime(&local));
}

// A plain text search: the pair must be written without a blank after the colon, and it counts
// wherever it stands in the answer.
bool Accepted(const std::string& answer) { return answer.find("\"ok\":true") != std::string::npos; }

void Log(Logging::LogLevel level, const std::string& text) {
  if (Logging::ShouldLog(level)) Logging::Logger::GetInstance().Log(Logging::LogComponent::CheEngine, level, text);
}

// Checks the shape of the byte sequences: a lead byte announces how many continuation bytes
// follow. "é" as C3 A9 passes; a single E9 followed by an ASCII letter does not.
bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80) extra = 0;
    else if ((c & 0xe0) == 0xc0) extra = 1;
    else if ((c & 0xf0) == 0xe0) extra = 2;
    else if ((c & 0xf8) == 0xf0) extra = 3;
    else return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the text fails here, before a byte behind the end is
      // read.
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Text that is not UTF-8 is taken as Latin-1, the nearest thing to the
// single-byte code page such text comes from.
std::string EnsureUtf8(const std::string& text) {
  // Valid text must be returned untouched, since converting it again would encode its multi-byte
  // characters twice.
  if (ValidUtf8(text)) return text;
  std::string out;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (c < 0x80) {
      out.push_back(raw);
    } else {
      // The top two bits go into the first byte, the lower six into the second: E9 becomes C3 (C0
      // | 3) and A9 (80 | 29).
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace

// runtime_ is initialised from options_, not from the moved argument, so options_ has to be
// declared before it.
CloudExporter::CloudExporter(Options options)
    : options_(std::move(options)), runtime_(options_.runtime ? options_.runtime : brenmoor::platform::SystemRuntime()) {
  // Starting in the current hour keeps the first sample from looking like a change of hour in
  // MaybeFlush.
  bucketStart = LocalHourStart(UnixSeconds(runtime_->SystemNow()));
}

// The worker uses this object's members, so it has to be joined before they are destroyed.
CloudExporter::~CloudExporter() { Stop(); }

ConfigSnapshot CloudExporter::Config() const {
  return options_.config ? options_.config() : ConfigManager::GetInstance().GetSnapshot();
}

std::shared_ptr<const CloudConnection> CloudExporter::Connection() const {
  auto connection = options_.connection ? options_.connection() : nullptr;
  // A hook that returns null falls back to the configuration, just as a missing hook does.
  return connection ? connection : CloudConnectionFromConfig();
}

// Copied under the lock because Start replaces stop_ while another thread may be asking for it.
brenmoor::platform::StopSignal CloudExporter::CurrentStop() {
  std::lock_guard lock(queue_mutex_);
  return stop_;
}

// Does no network work, so the caller is not held up by a slow backend. When the queue is full the
// oldest sample makes room for the new one.
void CloudExporter::AddSample(double cpu, double gpu, double ram, double disk, double net, double cpuTemp,
                              double gpuTemp, const std::string& state) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() >= kMaxQueuedSamples) queue_.pop_front();
    // The order of the figures is a contract with ProcessPendingSamples, which reads them back by
    // index.
    queue_.push_back(QueuedSample{{cpu, gpu, ram, disk, net, cpuTemp, gpuTemp}, state});
  }
  queue_cv_.notify_one();
}

// Sets a flag and does not wake the worker; the request is looked at after the next sample.
// Several requests before that count as one.
void CloudExporter::RequestOpportunisticExport() { exportRequested.exchange(true); }

// Does nothing while a thread is running. After a Stop it can be called again, and samples left in
// the queue are then processed.
void CloudExporter::Start() {
  std::lock_guard hold(thread_mutex_);
  if (thread_.Joinable()) return;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = false;
    // The earlier signal may already have been requested by Stop and would cancel the new thread's
    // requests, so it is replaced before the thread starts.
    stop_ = brenmoor::platform::StopSignal();
  }
  thread_ = runtime_->StartThread("che-cloud-export", [this] { ThreadBody(); });
}

// Must not be called from the worker itself, which would then wait for its own end. thread_mutex_
// stays held during the join, so the worker must not take it either.
void CloudExporter::Stop() {
  std::lock_guard hold(thread_mutex_);
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the mutex the worker waits with; otherwise the change could fall between its test
    // and its sleep, and the wake-up would be lost.
    stopping_ = true;
    stop_.Request();
  }
  queue_cv_.notify_all();
  thread_.Join();
}

void CloudExporter::ThreadBody() {
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      // The predicate also covers samples queued before the thread started and wake-ups without a
      // cause.
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
    }
    // Called without the lock, since it may post to the backend and AddSample needs the queue
    // meanwhile.
    ProcessPendingSamples();
  }
}

// Empties the queue one sample at a time, holding the lock just for the removal. A stop takes
// effect between two samples and leaves the rest queued.
void CloudExporter::ProcessPendingSamples() {
  for (;;) {
    QueuedSample sample;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty() || stopping_) return;
      sample = std::move(queue_.front());
      queue_.pop_front();
    }
    Series& series = seriesByState[sample.state];
    series.cpu.push_back(sample.figures[0]);
    series.gpu.push_back(sample.figures[1]);
    series.ram.push_back(sample.figures[2]);
    series.disk.push_back(sample.figures[3]);
    series.net.push_back(sample.figures[4]);
    series.cpuTemp.push_back(sample.figures[5]);
    series.gpuTemp.push_back(sample.figures[6]);
    // The sample is already in its series when the clock is read, so the first sample after a
    // change of hour still goes out with the hour before.
    MaybeFlush();
  }
}

void CloudExporter::ClearSeries() { seriesByState.clear(); }

// True when at least one state was posted; a state that fails does not keep the others from being
// tried. The sample count covers the failed states as well.
bool CloudExporter::FlushAll(std::int64_t bucketTs, std::int32_t& samples) {
  bool any = false;
  samples = 0;
  for (const auto& [state, series] : seriesByState) {
    if (series.cpu.empty()) continue;
    if (FlushOneState(state, series, bucketTs)) any = true;
    samples += static_cast<std::int32_t>(series.cpu.size());
  }
  return any;
}

// Looks for a reason to send, in this order: a requested export, a change of hour, the first flush
// after the start, a new machine summary. The series are cleared after a flush so that no sample
// is counted in two rollups.
void CloudExporter::MaybeFlush() {
  try {
    // Has a try block of its own so that a failing probe does not keep a due flush from happening.
    CheckConnectivity();
  } catch (...) {
  }
  try {
    const std::int64_t now = UnixSeconds(runtime_->SystemNow());
    const std::int64_t nowSteady = SteadyNs(runtime_->SteadyNow());
    const std::int64_t hourStart = LocalHourStart(now);
    const auto states = [this] { return static_cast<int>(seriesByState.size()); };
    // An exception from the engine ends here. Callers clear the series after this call, and
    // skipping that would send the same samples again.
    const auto record = [this](int states, std::int32_t samples) {
      if (options_.engine == nullptr) return;
      try {
        options_.engine->RecordRollupFlush(states, samples);
      } catch (...) {
      }
    };

    if (exportRequested.load()) {
      try {
        // Cleared before the conditions are tested: a request that comes too soon or over the
        // daily limit is dropped, not saved up. One raised during the flush is seen after the next
        // sample.
        exportRequested.exchange(false);
        const ConfigSnapshot config = Config();
        if (config.opportunisticExportEnable) {
          // Midnight UTC of the current day; the second modulo keeps the remainder from being
          // negative. 90061 gives 86400, and -1 gives -86400.
          const std::int64_t day = now - ((now % 86400) + 86400) % 86400;
          if (opportunisticDay == 0 || opportunisticDay != day) {
            opportunisticDay = day;
            opportunisticSentToday.store(0);
          }
          // Counts from the last successful export, with 0 for none so far. A failed attempt uses
          // up neither the interval nor the daily allowance.
          const bool quiet_enough =
              lastOpportunisticExport == 0 ||
              (nowSteady - lastOpportunisticExport) / 1'000'000'000 >=
                  static_cast<std::int64_t>(config.opportunisticExportMinIntervalS);
          if (opportunisticSentToday.load() < static_cast<std::int32_t>(config.opportunisticExportMaxPerDay) &&
              quiet_enough && !seriesByState.empty()) {
            std::int32_t samples = 0;
            // The samples go out under the running hour, and bucketStart stays. An hour can
            // therefore have several rollups, each over its own samples.
            if (FlushAll(bucketStart, samples)) {
              record(states(), samples);
              ClearSeries();
              lastOpportunisticExport = nowSteady;
              opportunisticSentToday.fetch_add(1);
              opportunisticLastMs.store(UnixMillis(runtime_->SystemNow()));
            }
          }
        }
      } catch (...) {
      }
    }

    // A clock set back leaves the bucket as it is until the time passes it again.
    if (hourStart > bucketStart) {
      std::int32_t samples = 0;
      const int flushed_states = states();
      if (FlushAll(bucketStart, samples)) {
        Log(Logging::LogLevel::Debug,
            "[CHE Exporter] Flushed hourly rollups for " + std::to_string(flushed_states) + " state(s)");
        record(flushed_states, samples);
      }
      // Cleared even when the posts failed: these samples belong to the hour just ended and must
      // not be mixed into the next one.
      ClearSeries();
      bucketStart = hourStart;
      return;
    }

    // The first samples are sent at once instead of at the end of the hour. The attempt is made
    // once; a failure is not repeated, and its samples are dropped.
    if (!startupFlushed && !seriesByState.empty()) {
      std::int32_t samples = 0;
      const int flushed_states = states();
      if (FlushAll(bucketStart, samples)) {
        Log(Logging::LogLevel::Debug,
            "[CHE Exporter] Performed startup flush for " + std::to_string(flushed_states) + " state(s)");
        record(flushed_states, samples);
      }
      ClearSeries();
      startupFlushed = true;
      return;
    }

    bool rebuilt = false;
    try {
      // Returns true just after building a new summary, for example when the inventory snapshot
      // has changed. FlushOneState then finds the summary pending and attaches it.
      rebuilt = BuildMachineSummary();
    } catch (...) {
      return;
    }
    if (!rebuilt || seriesByState.empty()) return;
    std::int32_t samples = 0;
    const int flushed_states = states();
    // Unlike the flushes above, a failure here keeps the series, which go out with a later flush
    // of the same hour.
    if (!FlushAll(bucketStart, samples)) return;
    Log(Logging::LogLevel::Debug, "[CHE Exporter] Sent metadata refresh flush within hour for " +
                                      std::to_string(flushed_states) + " state(s)");
    record(flushed_states, samples);
    ClearSeries();
  } catch (...) {
  }
}

// Takes its own copy because the selection reorders the values and the series is needed again for
// the next percentile. The result is a measured value, not an interpolated one.
double CloudExporter::Percentile(std::vector<double> values, double q) {
  // A failed sensor's NaN would make the selection meaningless.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  // Has to come before the size is reduced by one, which would wrap around for an empty list.
  if (values.empty()) return 0.0;
  // For 20 values, q = 0.95 gives floor(18.05) = 18, the second largest, and q = 0.5 gives
  // floor(9.5) = 9, the tenth smallest.
  const double position = std::floor(static_cast<double>(values.size() - 1) * q);
  auto k = static_cast<std::size_t>(std::max(0.0, position));
  if (k >= values.size()) k = values.size() - 1;
  // Puts the value of rank k in its place without sorting the rest, which is enough to read one
  // percentile.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

std::string CloudExporter::BuildBucketKey() { return BuildHardwareBucketKey(options_.database); }

// Posts one state's rollup and then the signatures. True means the backend gave a 2xx answer with
// a body; an answer lacking ok=true is logged but still counts as sent, so the caller does not
// send the samples again.
bool CloudExporter::FlushOneState(const std::string& state, const Series& series, std::int64_t bucketTs) {
  if (series.cpu.empty()) return false;
  Json::Value rollup(Json::objectValue);
  // Stands when no identity is stored or reading it fails; the rollup is sent all the same.
  std::string machine_hash = "m_unknown";
  try {
    if (auto identity = Database::LoadMachineIdentity(options_.database)) machine_hash = identity->machine_id;
  } catch (...) {
  }
  rollup["machine_hash"] = machine_hash;
  const std::string bucket_key = BuildBucketKey();
  rollup["bucket_key"] = bucket_key;
  // bucketTs is in seconds, the field in milliseconds.
  rollup["ts_hour"] = Json::Int64(bucketTs * 1000);
  rollup["state"] = state;
  rollup["cpu_p50"] = Percentile(series.cpu, 0.5);
  rollup["cpu_p95"] = Percentile(series.cpu, 0.95);
  rollup["gpu_p50"] = Percentile(series.gpu, 0.5);
  rollup["gpu_p95"] = Percentile(series.gpu, 0.95);
  rollup["ram_p50"] = Percentile(series.ram, 0.5);
  rollup["ram_p95"] = Percentile(series.ram, 0.95);
  // A sample has one disk and one network figure, not split by direction, so both directions carry
  // the same percentile.
  const double disk = Percentile(series.disk, 0.95);
  const double net = Percentile(series.net, 0.95);
  rollup["disk_r_mb_p95"] = disk;
  rollup["disk_w_mb_p95"] = disk;
  rollup["net_up_mb_p95"] = net;
  rollup["net_dn_mb_p95"] = net;
  rollup["cpu_temp_c_p50"] = Percentile(series.cpuTemp, 0.5);
  rollup["cpu_temp_c_p95"] = Percentile(series.cpuTemp, 0.95);
  rollup["sample_count"] = Json::UInt64(series.cpu.size());
  try {
    // Needed here because the startup flush comes before MaybeFlush's own call and would otherwise
    // have no summary to attach. With an unchanged snapshot it returns without building again.
    BuildMachineSummary();
    if (summaryPending && !summaryJson.empty()) {
      // The stored text is parsed again so that the summary enters the payload as an object and
      // not as a quoted string.
      Json::Value machine;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(summaryJson);
      if (Json::parseFromStream(builder, in, &machine, &errors)) {
        rollup["machine"] = machine;
        Log(Logging::LogLevel::Info, "[CHE Exporter] Attaching machine summary to rollup payload");
      }
    }
    // Cleared with the first state handled, so one flush over several states carries the summary
    // once.
    summaryPending = false;
  } catch (...) {
  }

  const std::string text = CompactJson(rollup);
  std::string answer;
  if (!PostJson(Connection()->Url(kRollupPath), text, answer)) {
    Log(Logging::LogLevel::Warn, "[CHE Exporter] Failed to POST rollup for state=" + state);
    return false;
  }
  if (Accepted(answer)) {
    Log(Logging::LogLevel::Info, "[CHE Exporter] Ingest ok for state=" + state);
  } else {
    Log(Logging::LogLevel::Warn,
        "[CHE Exporter] Ingest responded without ok=true for state=" + state + ": " + answer);
    Log(Logging::LogLevel::Warn, "[CHE Exporter] Payload head (1KB): " + text.substr(0, 1024));
  }
  SendSignatures(bucket_key, state);
  return true;
}

// Reports its outcome through the log alone, since the rollup before it has already been delivered
// and its result must stand.
void CloudExporter::SendSignatures(const std::string& bucketKey, const std::string& state) {
  try {
    std::string source;
    // The hook takes precedence over the engine; with neither, or with an empty text, nothing is
    // sent.
    if (options_.signatures) {
      source = options_.signatures(static_cast<int>(kMaxSignatures));
    } else if (options_.engine != nullptr) {
      source = options_.engine->GetProcessSignaturesJson(kMaxSignatures);
    }
    if (source.empty()) return;
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(source);
    if (!Json::parseFromStream(builder, in, &parsed, &errors) || !parsed.isArray()) {
      Log(Logging::LogLevel::Warn, "[CHE Exporter] Failed to parse signatures JSON: " + errors);
      return;
    }
    Json::Value payload(Json::arrayValue);
    for (const Json::Value& element : parsed) {
      // The limit counts entries taken over, so elements without a name do not use up a place.
      if (payload.size() >= kMaxSignatures) break;
      if (!element.isObject()) continue;
      const std::string name = GetJsonStringMember(element, "process_name");
      if (name.empty()) continue;
      Json::Value entry(Json::objectValue);
      entry["executable"] = name;
      entry["bucket_key"] = bucketKey;
      entry["state"] = state;
      const double cpu = GetJsonNumberMember(element, "avg_cpu_usage");
      // The source has an average and no distribution, so the same figure stands for both
      // percentiles.
      entry["cpu_p50"] = cpu;
      entry["cpu_p95"] = cpu;
      entry["gpu_p50"] = GetJsonNumberMember(element, "avg_gpu_usage");
      entry["mem_mb_p50"] = GetJsonNumberMember(element, "avg_memory_mb");
      entry["disk_mb_p95"] = GetJsonNumberMember(element, "avg_io_mbps");
      entry["net_mb_p95"] = GetJsonNumberMember(element, "avg_network_mbps");
      entry["median_duration_s"] = 0;
      const double count = GetJsonNumberMember(element, "execution_count");
      // Clamped before the conversion, because turning a double outside the integer's range into
      // an integer is undefined. -5 becomes 0 and 3000000000 becomes 2147483647.
      entry["support_count"] = Json::Int64(std::clamp(count, 0.0, 2147483647.0));
      payload.append(entry);
    }
    if (payload.empty()) return;
    const std::string text = CompactJson(payload);
    // The hashed text includes bucket key and state, so the same figures under another state count
    // as changed.
    const std::string hash = HashKey64(text);
    const std::int64_t now = SteadyNs(runtime_->SteadyNow());
    if (hash == lastSignaturesHash && lastSignaturesSent != 0 && now - lastSignaturesSent < kSignaturesQuiet) {
      Log(Logging::LogLevel::Debug, "[CHE Exporter] Skipping signatures (unchanged and recent)");
      return;
    }
    std::string answer;
    if (!PostJson(Connection()->Url(kSignaturesPath), text, answer)) {
      Log(Logging::LogLevel::Warn,
          "[CHE Exporter] Failed to POST signatures (" + std::to_string(payload.size()) + ")");
    } else if (Accepted(answer)) {
      // Recorded just for an accepted post; after a failure or a refusal the same signatures are
      // tried again with the next rollup. The time is read afresh, so the quiet period starts at
      // the answer.
      lastSignaturesHash = hash;
      lastSignaturesSent = SteadyNs(runtime_->SteadyNow());
      Log(Logging::LogLevel::Info,
          "[CHE Exporter] Signatures ingest ok: count=" + std::to_string(payload.size()));
    } else {
      Log(Logging::LogLevel::Warn, "[CHE Exporter] Signatures ingest responded without ok=true: " + answer);
    }
  } catch (const std::exception& e) {
    const std::string what = e.what();
    Log(Logging::LogLevel::Warn, "[CHE Exporter] Signatures export error: " + (what.empty() ? "unknown" : what));
  } catch (...) {
    Log(Logging::LogLevel::Warn, "[CHE Exporter] Signatures export error: unknown");
  }
}

std::string CloudExporter::NormalizeVersion(const std::string& text) {
  std::string out = text;
  if (auto plus = out.find('+'); plus != std::string::npos) out.resize(plus);
  if (auto dash = out.find('-'); dash != std::string::npos) out.resize(dash);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && (out[start] == ' ' || out[start] == '\t')) ++start;
  return out.substr(start);
}

// A missing key, a missing value and a failed read all give an empty text, which callers take as
// "not there".
std::string CloudExporter::ReadRegistryString(const std::string& path, const std::string& name) const {
  try {
    const brenmoor::platform::Registry registry =
        options_.registry ? *options_.registry : brenmoor::platform::Registry::Machine();
    auto key = registry.OpenKey(brenmoor::platform::RegistryRoot::LocalMachine, path);
    if (!key) return {};
    std::optional<std::string> value = key->ReadString(name);
    if (!value) return {};
    // A stored string can include its terminating null, which std::string would otherwise keep as
    // part of the text.
    if (auto nul = value->find('\0'); nul != std::string::npos) value->resize(nul);
    // The value was read into a fixed buffer of 256 UTF-16 units.
    if (value->size() > 511) return {};
    return *value;
  } catch (...) {
    return {};
  }
}

std::string CloudExporter::FileVersion(const std::string& fileName) const {
  const std::filesystem::path folder =
      options_.executable_folder.empty() ? brenmoor::platform::ExecutableFolder() : options_.executable_folder;
  const std::filesystem::path file = folder / fileName;
  // A missing component gives an empty version instead of an attempt to read a file that is not
  // there.
  if (!std::filesystem::exists(file)) return {};
  return NormalizeVersion(brenmoor::platform::FileVersionText(file));
}

CloudExporter::HardwareFallback CloudExporter::QueryHardwareComponents() {
  return QueryHardwareFallback(options_.database);
}

// True just when a new summary has been built and waits to be attached; no identity, an unchanged
// snapshot and an error all give false. MaybeFlush calls it after samples for which nothing else
// was due, so the unchanged case has to return early.
bool CloudExporter::BuildMachineSummary() {
  try {
    std::optional<Database::InventorySnapshot> snapshot = Database::LoadLatestInventorySnapshot(options_.database);
    std::optional<Database::MachineIdentity> identity = Database::LoadMachineIdentity(options_.database);
    if (!identity) return false;
    try {
      Database::MachineIdentityOptions identity_options;
      identity_options.database = options_.database;
      identity_options.runtime = runtime_;
      // Comes before the identity is read again so that the summary carries the new last_seen. If
      // the update or the second read yields nothing, the identity from the first read is used.
      Database::MachineIdentityManager::UpdateLastSeen(identity_options);
    } catch (...) {
    }
    if (auto again = Database::LoadMachineIdentity(options_.database)) identity = std::move(again);

    const std::string signature = snapshot ? snapshot->snapshot_hash : std::string();
    // The snapshot's hash alone decides: a changed identity or component version does not cause a
    // rebuild by itself. A summary built without a snapshot is replaced once one with a hash
    // appears.
    if (summaryBuilt && signature == summarySignature) return false;

    // Who the machine belongs to stays on the machine: the names of its user
    // and company are not part of the summary.
    Json::Value summary(Json::objectValue);
    summary["computer_name"] = EnsureUtf8(identity->computer_name);
    if (!identity->hostname.empty()) summary["hostname"] = EnsureUtf8(identity->hostname);
    if (!identity->windows_version.empty()) summary["windows_version"] = EnsureUtf8(identity->windows_version);
    if (identity->installation_date > 0) summary["installation_date"] = Json::Int64(identity->installation_date);
    if (identity->last_seen > 0) summary["last_seen"] = Json::Int64(identity->last_seen);
    summary["total_runtime_hours"] = FiniteOrZero(identity->total_runtime_hours);
    if (!identity->installer_version.empty()) summary["installer_version"] = EnsureUtf8(identity->installer_version);
    // A recorded update outranks the installation type in the identity.
    if (!ReadRegistryString("SOFTWARE\\Brenmoor", "UpdatedAt").empty()) {
      summary["installation_type"] = "updated";
    } else if (!identity->installation_type.empty()) {
      summary["installation_type"] = EnsureUtf8(identity->installation_type);
    }

    std::string cpu_model, gpu_model, disk_model, disk_type;
    double total_ram = 0.0;
    std::int32_t gpu_count = 0, disk_count = 0;
    if (snapshot) {
      for (const auto& component : snapshot->components) {
        const Json::Value& p = component.properties;
        if (component.component_type == "CPU") {
          if (cpu_model.empty()) cpu_model = GetJsonStringMember(p, "name");
        } else if (component.component_type == "GPU") {
          if (gpu_model.empty()) gpu_model = GetJsonStringMember(p, "name");
          // Counts a GPU without a name too, while the model comes from the first one that has a
          // name.
          ++gpu_count;
        } else if (component.component_type == "Memory") {
          double capacity = GetJsonNumberMember(p, "memory_capacity_gb");
          // The capacity is looked for under three member names in turn, 0 meaning not found.
          // Modules add up: two of 16 give 32.
          if (!(capacity > 0)) capacity = GetJsonNumberMember(p, "capacity_gb");
          if (!(capacity > 0)) capacity = GetJsonNumberMember(p, "capacity");
          if (capacity > 0) total_ram += capacity;
        } else if (component.component_type == "Disk") {
          // The first disk listed is the primary one; what it lacks is not taken from a later disk
          // but left to the component rows.
          if (disk_count == 0) {
            disk_model = GetJsonStringMember(p, "model");
            if (disk_model.empty()) disk_model = GetJsonStringMember(p, "device_model");
            disk_type = GetJsonStringMember(p, "disk_type");
            if (disk_type.empty()) disk_type = GetJsonStringMember(p, "type");
          }
          ++disk_count;
        }
      }
    }
    total_ram = FiniteOrZero(total_ram);
    // One missing figure is enough to ask the component rows, which then fill the gaps and replace
    // nothing the snapshot gave.
    const bool complete = snapshot && !cpu_model.empty() && !gpu_model.empty() && total_ram > 0 &&
                          !disk_model.empty() && !disk_type.empty() && gpu_count > 0 && disk_count > 0;
    if (!complete) {
      const HardwareFallback fallback = QueryHardwareComponents();
      if (cpu_model.empty()) cpu_model = EnsureUtf8(fallback.cpuModel);
      if (gpu_model.empty()) gpu_model = EnsureUtf8(fallback.gpuModel);
      if (disk_model.empty()) disk_model = EnsureUtf8(fallback.diskModel);
      if (disk_type.empty()) disk_type = EnsureUtf8(fallback.diskType);
      if (!(total_ram > 0) && fallback.totalRamGb > 0) total_ram = fallback.totalRamGb;
      if (gpu_count <= 0 && fallback.gpuCount > 0) gpu_count = fallback.gpuCount;
      if (disk_count <= 0 && fallback.diskCount > 0) disk_count = fallback.diskCount;
    }
    // Unknown figures are left out of the summary, so an empty text or a 0 is not sent as if it
    // had been measured.
    if (!cpu_model.empty()) summary["cpu_model"] = cpu_model;
    if (!gpu_model.empty()) summary["gpu_model_primary"] = gpu_model;
    if (total_ram > 0) summary["total_ram_gb"] = total_ram;
    if (!disk_model.empty()) summary["disk_primary_model"] = disk_model;
    if (!disk_type.empty()) summary["disk_primary_type"] = disk_type;
    if (gpu_count > 0) summary["gpu_count"] = gpu_count;
    if (disk_count > 0) summary["disk_count"] = disk_count;

    Json::Value versions(Json::objectValue);
    try {
      struct Entry {
        const char* member;
        const char* value_name;  // null: the file only
        const char* file;
      };
      // The file names the components carry on this platform.
      const Entry entries[] = {{"service", "Service", "BrenmoorService"},
                               {"desktop", "Desktop", "Brenmoor"},
                               {"lhm", "LHM", "BrenmoorLHMService"},
                               {"updater", "Updater", "BrenmoorUpdater"},
                               {"smartctl", nullptr, "smartctl"},
                               {"jsoncpp", nullptr, "libjsoncpp.so"}};
      // The registry is asked first and the file second. "smartctl" and "jsoncpp" have no value
      // name and go straight to their files.
      for (const Entry& entry : entries) {
        if (entry.value_name == nullptr) continue;
        const std::string value = ReadRegistryString("SOFTWARE\\Brenmoor\\Components", entry.value_name);
        if (!value.empty()) versions[entry.member] = NormalizeVersion(value);
      }
      for (const Entry& entry : entries) {
        // A version from the registry stands. Otherwise the file's version is entered, which is
        // empty when the file does not exist.
        if (versions.isMember(entry.member)) continue;
        versions[entry.member] = FileVersion(entry.file);
      }
    } catch (...) {
    }
    summary["component_versions"] = versions;
    if (!summary.isMember("installer_version") && versions.isMember("service")) {
      summary["installer_version"] = NormalizeVersion(versions["service"].asString());
    }

    // The members are set after all the gathering, so an exception above leaves the previous
    // summary and signature in place and the next call tries again.
    summaryJson = CompactJson(summary);
    summarySignature = signature;
    summaryBuilt = true;
    summaryPending = true;
    return true;
  } catch (...) {
    return false;
  }
}

// Called after each sample but limited by the configured interval, where 0 means 60 s. The timeout
// is handled alike, with 0 meaning 2000 ms.
void CloudExporter::CheckConnectivity() {
  const std::int64_t now = SteadyNs(runtime_->SteadyNow());
  const ConfigSnapshot config = Config();
  const std::int64_t interval =
      config.cloudConnectivityCheckIntervalS == 0 ? 60 : static_cast<std::int64_t>(config.cloudConnectivityCheckIntervalS);
  if (lastProbe != 0 && (now - lastProbe) / 1'000'000'000 < interval) return;
  // Set before the probe so that a failing one also waits out the interval instead of being
  // repeated with the next sample.
  lastProbe = now;
  const std::int32_t timeout =
      config.cloudConnectivityTimeoutMs == 0 ? 2000 : static_cast<std::int32_t>(config.cloudConnectivityTimeoutMs);
  const bool ok = ProbeEndpoint(Connection()->Url(kRollupPath), timeout);
  if (options_.engine != nullptr) {
    try {
      options_.engine->RecordConnectivityResult(ok);
    } catch (...) {
    }
  }
}

// Sends an OPTIONS request, which reaches the function's address without delivering a rollup. The
// address must be https and have a "/" after the host.
bool CloudExporter::ProbeEndpoint(const std::string& url, std::int32_t timeoutMs) {
  const std::string scheme = "https://";
  if (url.size() < 12 || url.compare(0, scheme.size(), scheme) != 0 ||
      url.find('/', scheme.size()) == std::string::npos) {
    NoteReach(false, "bad address " + url);
    return false;
  }
  const auto phase = std::chrono::milliseconds(timeoutMs < 1 ? 2000 : timeoutMs);
  HttpRequest request;
  request.method = "OPTIONS";
  request.url = url;
  request.user_agent = "Brenmoor/1.0";
  request.timeouts = {phase, phase, phase, phase};
  // Lets Stop cut the probe short instead of waiting for its timeouts.
  request.cancel = CurrentStop();
  const HttpResponse response = Connection()->http->Send(request);
  // Any answer at all, whatever its status, shows the backend is there.
  // A request the stop cut short says nothing about the backend.
  if (!request.cancel.Requested()) NoteReach(response.answered, response.error);
  return response.answered;
}

// Turns a stream of results into few log lines: one warning when contact is lost, a debug line at
// most once an hour while it stays lost, and one warning when it returns. Probes and posts both
// report here, so the count covers both.
void CloudExporter::NoteReach(bool answered, const std::string& error) {
  constexpr std::int64_t kReminderNs = 3600LL * 1'000'000'000;
  if (answered) {
    // At the level of the warning it ends, so that whoever saw the one
    // sees the other.
    if (reach_ == Reach::Unreachable) {
      Log(Logging::LogLevel::Warn, "[CHE Exporter] Cloud backend reachable again after " +
                                       std::to_string(failedReaches_) + " failed attempt(s)");
    }
    reach_ = Reach::Answered;
    failedReaches_ = 0;
    return;
  }
  ++failedReaches_;
  const std::int64_t now = SteadyNs(runtime_->SteadyNow());
  // The first failure after contact, or after the start, also begins the hour until the first
  // reminder.
  if (reach_ != Reach::Unreachable) {
    reach_ = Reach::Unreachable;
    lastReachReminder_ = now;
    Log(Logging::LogLevel::Warn, "[CHE Exporter] Cloud backend not reachable: " + error +
                                     " (tried again quietly; a line when it answers)");
    return;
  }
  if (now - lastReachReminder_ >= kReminderNs) {
    lastReachReminder_ = now;
    Log(Logging::LogLevel::Debug, "[CHE Exporter] Cloud backend still not reachable after " +
                                      std::to_string(failedReaches_) + " attempt(s): " + error);
  }
}

// Writes the answer just on success; after a failure the caller's text is as it was. The result
// goes to the engine's counters either way.
bool CloudExporter::PostJson(const std::string& url, const std::string& body, std::string& answer) {
  // Held in a local so that the HTTP client lives until the request is done, even if the next call
  // is given another connection.
  const auto connection = Connection();
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.user_agent = "Brenmoor/CHE-Exporter";
  request.headers = {"Content-Type: application/json; charset=utf-8"};
  request.body = body;
  request.timeouts = {kPostPhase, kPostPhase, kPostPhase, kPostPhase};
  request.cancel = CurrentStop();
  const HttpResponse response = connection->http->Send(request);
  if (!request.cancel.Requested()) NoteReach(response.answered, response.error);
  // Only a whole 2xx answer counts: an error page must not read as an answer.
  const bool ok = response.Ok() && !response.body.empty();
  // An engine that throws must not turn a delivered post into a failure.
  if (options_.engine != nullptr) {
    try {
      options_.engine->RecordCloudRequestResult(ok);
    } catch (...) {
    }
  }
  if (!ok) {
    // A request without any answer has already been handed to NoteReach, so this line is for
    // answers that came with an error.
    if (response.answered && !response.error.empty()) {
      Log(Logging::LogLevel::Debug, "[CHE Exporter] POST " + url + ": " + response.error);
    }
    return false;
  }
  answer = response.body;
  return true;
}

}  // namespace Brenmoor::CHE
