#include "Core/hardware-monitoring/motherboard/motherboard_info_from_monitor.h"

#include <exception>
#include <string>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {

MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (impl == nullptr || !impl->motherboard) return MotherboardInfo{};
  MotherboardSensorSource sensors;
  sensors.has_client = impl->HasSensorClient();
  sensors.copy_sensor_cache = [impl] { return impl->GetSensorDataCopy(); };
  // The builder handles its sources' failures itself; what still escapes
  // (memory exhaustion) must not end the caller's telemetry cycle.
  try {
    return impl->motherboard->Build(sensors, impl->dcm_sensors);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Error, std::string("Error building motherboard record: ") + e.what());
  } catch (...) {
    BRENMOOR_LOG(Sensors, Error, "Error building motherboard record");
  }
  return MotherboardInfo{};
}

}  // namespace brenmoor::hardware
