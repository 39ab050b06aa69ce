// The health engine's JSON views for the browser. The engine reports no
// learning status, statistics, stages, votes, thresholds or feedback yet,
// so every view answers an empty object; the views fill in with the engine.

#include "Bridge/browser/grpc-server/grpc_server.h"

namespace brenmoor::service {

std::string HardwareMonitorServiceImpl::GetCHEStatus() { return "{}"; }

std::string HardwareMonitorServiceImpl::GetCHEStatistics() { return "{}"; }

std::string HardwareMonitorServiceImpl::GetCHELearningProgress() { return "{}"; }

std::string HardwareMonitorServiceImpl::GetCHEv2Ensemble() { return "{}"; }

std::string HardwareMonitorServiceImpl::GetCHEv2Thresholds() { return "{}"; }

std::string HardwareMonitorServiceImpl::GetCHEv2Feedback() { return "{}"; }

std::string HardwareMonitorServiceImpl::GetCHESummary() { return "{}"; }

}  // namespace brenmoor::service
