#include <exception>
#include <filesystem>
#include <string>

#include "Core/service-engine/crash/crash_protection.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/service_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/process/process.h"
#include "Platform/service_control/service_dispatcher.h"

namespace {

void LogFatal(const std::string& message) {
  Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::ServiceMain,
                                               Brenmoor::Logging::LogLevel::Fatal, message);
}

void PrepareDataFolders() {
  try {
    const auto data_folder = Brenmoor::GetProgramDataPath("Brenmoor");
    const auto crash_folder = Brenmoor::GetProgramDataPath("Brenmoor/crash-dumps");
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    std::filesystem::create_directories(crash_folder, ec);
    Brenmoor::SetCrashDumpDirectory(crash_folder);
    Brenmoor::Logging::SetLogRoot(data_folder);
    Brenmoor::RefreshCrashLogTargets(true);
  } catch (...) {
    // The logger and the crash handlers fall back to their default folders.
  }
}

}  // namespace

int main() {
  try {
    // Before any thread exists: stop signals must reach the dispatcher's
    // control thread, and a closed socket must not kill the service.
    brenmoor::platform::BlockStopSignals();
    brenmoor::platform::IgnoreBrokenPipeSignal();

    Brenmoor::InstallCrashProtection();
    Brenmoor::InstallCrashHandlers();
    PrepareDataFolders();

    if (Brenmoor::ServiceManager::Run("BrenmoorService") == 0) {
      Brenmoor::ServiceManager::WaitForWorkerThread();
      return 0;
    }
    Brenmoor::ServiceManager::Install("BrenmoorService", "Brenmoor Service",
                                      "Brenmoor background monitoring service");
    Brenmoor::StartAndWaitForService("BrenmoorService", 30000);
    return 0;
  } catch (const std::exception& e) {
    LogFatal(std::string("\n[FATAL] Application crashed during initialization: ") + e.what());
    LogFatal("[FATAL] Please report this error!");
    return -3;
  } catch (...) {
    LogFatal("\n[FATAL] Application crashed with unknown exception during initialization!");
    LogFatal("[FATAL] This should never happen - please report!");
    return -4;
  }
}
