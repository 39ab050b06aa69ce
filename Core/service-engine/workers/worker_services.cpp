/*
 * Binds the worker threads' callbacks to the process's real database facade, health engine and
 * SMART collection. The callbacks capture nothing, and the singletons behind them are fetched when
 * a callback runs, so filling the table touches none of them. The software monitor differs: its
 * callback builds a new object around the database it is handed, and the proposals that object
 * submits are converted and passed on to the health engine.
 */
#include "Core/service-engine/workers/worker_services.h"

#include "Core/che/che_engine.h"
#include "Core/database/smart_collection.h"
#include "Core/service-engine/flags/service_flags.h"

namespace Brenmoor::Workers {
namespace {

using Database::DbOperationsHandler;

// A program that made the machine slower is proposed to the health engine's
// decision manager like any other finding.
CHE::ProposedEvent ToProposedEvent(const SystemMonitoring::DegradationProposal& proposal) {
  CHE::ProposedEvent event;
  event.kind = proposal.kind;
  event.componentType = proposal.component_type;
  event.componentId = proposal.component_id;
  event.metricName = proposal.metric_name;
  event.metricUnits = proposal.metric_units;
  event.value = proposal.value;
  event.reference = proposal.reference;
  event.confidence = proposal.confidence;
  event.severity = proposal.severity;
  event.summary = proposal.summary;
  event.evidence = proposal.evidence;
  event.reasons = proposal.reasons;
  event.source = proposal.source;
  // A creation time of 0 counts as not given: the event then keeps the createdAt it was
  // constructed with.
  if (proposal.created_at != 0) event.createdAt = proposal.created_at;
  event.ttlSeconds = proposal.ttl_seconds;
  return event;
}

SystemMonitoring::SoftwareMonitorOptions MonitorOptions() {
  SystemMonitoring::SoftwareMonitorOptions options;
  options.submit_proposal = [](const SystemMonitoring::DegradationProposal& proposal) {
    CHE::CHEEngine::GetInstance().SubmitProposal(ToProposedEvent(proposal));
  };
  return options;
}

// Forwards each call unchanged, so an exception from the monitor reaches SoftwareMonitorThread,
// which handles start-up, checking and stopping separately.
class ProductionSoftwareMonitor final : public SoftwareChangeMonitor {
 public:
  // The database is passed on as a raw pointer and not owned here; it has to outlive this object.
  explicit ProductionSoftwareMonitor(SystemMonitoring::SystemMonitorThreadSafe* db)
      : monitor_(db, MonitorOptions()) {}

  void Initialize() override { monitor_.Initialize(); }
  void StartMonitoring() override { monitor_.StartMonitoring(); }
  std::vector<SystemMonitoring::SoftwareChange> CheckForChanges() override { return monitor_.CheckForChanges(); }
  void StopMonitoring() override { monitor_.StopMonitoring(); }

 private:
  SystemMonitoring::SoftwareMonitor monitor_;
};

}  // namespace

WorkerServices ProductionWorkerServices() {
  WorkerServices services;
  services.collect_smart_data = [] {
    // The stop of the service ends a smartctl run at once: the worker is
    // joined before the stop goes on, and a tool that hangs on a device
    // would otherwise hold it until the run's time-out, drive after drive.
    Database::SmartCollectionSources sources;
    // The stop signal is asked for when a provider is made, not when this table is filled.
    sources.make_provider = [] {
      brenmoor::hardware::SmartSources smart;
      smart.stop = ServiceStopSignal();
      return std::make_unique<brenmoor::hardware::SmartDataProvider>(std::move(smart));
    };
    return Database::CollectDiskSmartData(sources);
  };
  services.store_smart_data = [](const std::vector<Database::DiskSmartData>& data) {
    return DbOperationsHandler::GetInstance().StoreSmartData(data);
  };
  // Seven integers in a row: the compiler cannot notice two that are swapped, so the order has to
  // match at the declaration, here and in CollectAndStoreSmartData.
  services.process_smart_data = [](const std::string& drive, int reallocated, int pending, int uncorrectable, int crc,
                                   int power_on_hours, int power_cycles, int temperature) {
    CHE::CHEEngine::GetInstance().ProcessSMARTData(drive, reallocated, pending, uncorrectable, crc, power_on_hours,
                                                   power_cycles, temperature);
  };
  services.recalculate_baselines = [] { return DbOperationsHandler::GetInstance().RecalculateBaselines(); };
  services.clean_old_data = [](int days) { return DbOperationsHandler::GetInstance().CleanOldData(days); };
  services.aggregate_minute_data = [] { return DbOperationsHandler::GetInstance().AggregateMinuteData(); };
  services.aggregate_to_daily = [] { return DbOperationsHandler::GetInstance().AggregateToDaily(); };
  services.create_software_monitor = [](SystemMonitoring::SystemMonitorThreadSafe* db) {
    // Ownership passes to the calling thread, which destroys the monitor through the interface's
    // virtual destructor.
    return std::unique_ptr<SoftwareChangeMonitor>(std::make_unique<ProductionSoftwareMonitor>(db));
  };
  return services;
}

}  // namespace Brenmoor::Workers
