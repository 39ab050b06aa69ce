#pragma once

#include <memory>
#include <string>

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

// The on-device health engine. Until the engine is built it does not start:
// Initialize and Start answer false, and it analyses nothing.
class CHEEngine {
 public:
  struct LearningStatus {
    std::string phase;
    int totalAnomaliesDetected = 0;
    double confidenceScore = 0.0;
  };

  static CHEEngine& GetInstance();

  bool Initialize(std::shared_ptr<void> context, Database::DbOperationsHandler* db);
  bool Start();
  void Stop();

  LearningStatus GetLearningStatus() const;

  // Disk-failure analysis of one drive's SMART counters, on the caller's thread.
  void ProcessSMARTData(const std::string& drive, int reallocated_sectors, int pending_sectors,
                        int uncorrectable_errors, int crc_errors, int power_on_hours, int power_cycles,
                        int temperature);

  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

 private:
  CHEEngine() = default;
};

}  // namespace Brenmoor::CHE
