// The engine's side of the cloud: the backend it talks to, the exporter it
// feeds, the signatures it offers and the priors fetch of its priors threads.

#include <json/value.h>

#include <algorithm>
#include <exception>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_priors.h"

namespace Brenmoor::CHE {

void CHEEngine::SetCloudConnection(std::shared_ptr<const CloudConnection> connection) {
  std::lock_guard lock(cloud_mutex_);
  cloud_connection_ = std::move(connection);
}

std::shared_ptr<const CloudConnection> CHEEngine::GetCloudConnection() const {
  {
    std::lock_guard lock(cloud_mutex_);
    if (cloud_connection_) return cloud_connection_;
  }
  return CloudConnectionFromConfig();
}

CloudExporter& CHEEngine::GetCloudExporter() {
  std::lock_guard lock(cloud_mutex_);
  if (!cloud_exporter_) {
    CloudExporterOptions options;
    options.runtime = runtime_;
    options.engine = this;
    options.database = db_handler_;
    options.connection = [this] { return GetCloudConnection(); };
    cloud_exporter_ = std::make_unique<CloudExporter>(std::move(options));
  }
  return *cloud_exporter_;
}

void CHEEngine::ExportCloudSample(double cpu, double gpu, double ram, double disk, double net, double cpu_temp,
                                  double gpu_temp, const std::string& state) {
  CloudExporter& exporter = GetCloudExporter();
  exporter.Start();
  exporter.AddSample(cpu, gpu, ram, disk, net, cpu_temp, gpu_temp, state);
}

void CHEEngine::RequestCloudExport() { GetCloudExporter().RequestOpportunisticExport(); }

void CHEEngine::StopCloudExport() {
  CloudExporter* exporter = nullptr;
  {
    std::lock_guard lock(cloud_mutex_);
    exporter = cloud_exporter_.get();
  }
  // Outside the lock: the exporter's last request may still ask for the
  // connection.
  if (exporter != nullptr) exporter->Stop();
}

void CHEEngine::FetchPriorsNow() {
  if (!threshold_manager_) return;
  brenmoor::platform::StopSignal stop;
  {
    std::lock_guard lock(priors_refresh_mutex_);
    stop = priors_stop_;
  }
  try {
    const std::shared_ptr<const CloudConnection> connection = GetCloudConnection();
    FetchCloudPriors(threshold_manager_.get(), *this, *connection, db_handler_, stop);
  } catch (...) {
    // The thresholds keep their values until the next fetch.
  }
}

}  // namespace Brenmoor::CHE
