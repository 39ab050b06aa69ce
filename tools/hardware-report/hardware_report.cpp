// brenmoor-hardware-report: prints the processor, graphics, memory and
// motherboard records of this machine, with the installed memory modules,
// as the hardware monitor builds them.
//
// A sensor service that already runs (the service's) is left alone. When
// none runs, the report starts one of its own, but only when its program is
// found beside this command; the report never starts anything else.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/shared-utils/src/command_line/command_line.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Platform/runtime/runtime.h"
#include "Platform/sensor_pipe/sensor_pipe.h"
#include "tools/hardware-report/sensor_service_probe.h"

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-hardware-report",
    "usage: brenmoor-hardware-report [--help | --version]\n"
    "Prints the processor, graphics, memory and motherboard records of this\n"
    "machine, with its memory modules, as the service's hardware monitor builds\n"
    "them. A sensor service that already runs is used; otherwise one is started\n"
    "for the report from beside this program, if it is there. No other arguments.\n"};

}  // namespace

namespace {

namespace hw = brenmoor::hardware;

// The link /proc/self/exe leads to the running program itself, so the folder does not depend on
// the working directory or on how the command was typed. If the link cannot be read, the working
// directory stands in for it.
std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : self.parent_path();
}

// Looks in the LHM subfolder first and then right beside the report. The error_code overloads of
// exists return false on an error instead of throwing, so a folder that cannot be examined counts
// as "not found" and main goes on without a sensor client.
bool SensorServiceFound() {
  const auto folder = ExecutableFolder();
  std::error_code ec;
  return std::filesystem::exists(folder / "LHM" / hw::kLHMExecutableName, ec) ||
         std::filesystem::exists(folder / hw::kLHMExecutableName, ec);
}

// The precision is passed as an argument through "%.*f", so Number(3.14159, 3) gives "3.142" and
// Number(3.14159) gives "3.1". snprintf never writes past the buffer: a longer text is cut to 63
// characters and stays terminated.
std::string Number(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Joins the values in their order, so {12.5, 40} with one decimal becomes "12.5, 40.0". An empty
// list becomes "-", which keeps the report line from ending after its label.
std::string List(const std::vector<double>& values, int decimals) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += Number(values[i], decimals);
  }
  return text.empty() ? "-" : text;
}

// The default branch also takes enumerators that have no case here, so a data source added later
// prints as "Unknown" until it gets its own name.
const char* SourceName(hw::DataSource source) {
  switch (source) {
    case hw::DataSource::LHM:
      return "LHM";
    case hw::DataSource::PDH:
      return "PDH";
    case hw::DataSource::D3DKMT:
      return "D3DKMT";
    case hw::DataSource::Direct:
      return "Direct";
    case hw::DataSource::Smartctl:
      return "Smartctl";
    default:
      return "Unknown";
  }
}

// The name and the die size have a placeholder for an empty text; the other texts are printed as
// the record holds them, even when empty. The labels are padded by hand to one common column, so a
// new line must be padded to match.
void PrintCpu(const hw::CpuInfo& cpu) {
  std::cout << "CPU\n"
            << "  name:                " << (cpu.name.empty() ? "(none)" : cpu.name) << "\n"
            << "  cores / threads:     " << cpu.cores << " / " << cpu.threads << "\n"
            << "  utilization:         " << Number(cpu.utilization_percent) << " %\n"
            << "  frequency:           " << Number(cpu.frequency_mhz, 0) << " MHz\n"
            << "  temperature:         " << Number(cpu.temperature_celsius) << " C\n"
            << "  voltage / power:     " << Number(cpu.voltage_volts, 3) << " V / " << Number(cpu.power_watts) << " W\n"
            << "  fan:                 " << cpu.fan_rpm << " rpm\n"
            << "  core loads (%):      " << List(cpu.core_usages, 1) << "\n"
            << "  core clocks (MHz):   " << List(cpu.core_frequencies, 0) << "\n"
            << "  core temps (C):      " << List(cpu.core_temperatures, 1) << "\n"
            << "  L1 / L2 / L3:        " << cpu.l1_cache << " / " << cpu.l2_cache << " / " << cpu.l3_cache << "\n"
            << "  socket:              " << cpu.socket_designation << "\n"
            << "  process / die:       " << cpu.manufacturing_process << " / "
            << (cpu.die_size.empty() ? "-" : cpu.die_size) << "\n"
            << "  stepping:            " << cpu.stepping << "\n"
            << "  C-states:            " << cpu.c_states << "\n"
            << "  P-states:            " << cpu.p_states << "\n"
            << "  turbo:               " << cpu.turbo_boost_status << "\n"
            << "  data source:         " << SourceName(cpu.data_source) << "\n";
}

void PrintGpu(const hw::GpuInfo& gpu) {
  std::cout << "GPU\n"
            << "  name:                " << (gpu.name.empty() ? "(none)" : gpu.name) << "\n";
  // Without a driver the status message takes the place of the remaining lines, and the early
  // return keeps readings such as load, clocks and VRAM out of the report.
  if (!gpu.driver_installed) {
    std::cout << "  status:              " << gpu.driver_status_message << "\n";
    return;
  }
  std::cout << "  vendor / driver:     " << gpu.vendor_name << " / " << gpu.driver_version << "\n"
            << "  load / temperature:  " << Number(gpu.utilization_percent) << " % / "
            << Number(gpu.temperature_celsius) << " C\n"
            << "  clocks core/memory:  " << Number(gpu.core_clock_mhz, 0) << " / " << Number(gpu.memory_clock_mhz, 0)
            << " MHz\n"
            << "  VRAM total/used:     " << gpu.vram_total_mb << " / " << gpu.vram_usage_mb << " MB ("
            << gpu.vram_type << ")\n"
            << "  PCIe:                gen " << gpu.pcie_generation << " x" << gpu.pcie_lanes << "\n"
            << "  data source:         " << SourceName(gpu.data_source) << "\n";
}

void PrintMemory(const hw::MemoryInfo& memory) {
  std::cout << "Memory\n"
            << "  total / used / free: " << memory.total_mb << " / " << memory.used_mb << " / " << memory.available_mb
            << " MB\n"
            << "  utilization:         " << Number(memory.utilization_percent) << " %\n"
            << "  commit total/used:   " << memory.page_file_total_mb << " / " << memory.page_file_used_mb << " MB\n"
            << "  committed / cached:  " << memory.committed_mb << " / " << memory.cached_mb << " MB\n"
            << "  pools paged/nonpaged:" << " " << memory.paged_pool_mb << " / " << memory.nonpaged_pool_mb << " MB\n"
            << "  modules:             " << memory.module_count << " (" << memory.memory_type << ", "
            << memory.memory_speed << ")\n"
            << "  banks:               " << memory.bank_count << "\n"
            << "  maker / form factor: " << memory.memory_manufacturer << " / " << memory.memory_form_factor << "\n"
            << "  data source:         " << SourceName(memory.data_source) << "\n";
  // Runs over the module records themselves, not up to module_count, so the summary can name a
  // number of modules while no module block follows when the list is empty.
  for (const auto& module : memory.modules) {
    std::cout << "  module " << module.module_number << ":            " << module.capacity << " " << module.memory_type
              << " " << module.form_factor << ", " << module.manufacturer << " " << module.part_number << "\n"
              << "    speed rated/conf:  " << module.rated_speed << " / " << module.configured_speed << "\n"
              << "    voltage:           " << module.voltage << "\n"
              << "    bank / serial:     " << module.bank_label << " / " << module.serial_number << "\n";
  }
}

// Two readings are markers rather than temperatures: exactly -1.0 prints "no sensor" and exactly
// 0.0 prints "-". The comparison has no tolerance, so 0.04 is still printed as a reading, "0.0 C".
std::string Temperature(double celsius) {
  if (celsius == -1.0) return "no sensor";
  if (celsius == 0.0) return "-";
  return Number(celsius) + " C";
}

// The three fixed board temperatures go through Temperature and its markers, while the entries of
// temperature_sensors further down are printed as plain numbers. The sensor lists can be empty and
// then add no line.
void PrintMotherboard(const hw::MotherboardInfo& board) {
  std::cout << "Motherboard\n"
            << "  maker / model:       " << board.manufacturer << " / " << board.model << "\n"
            << "  version / serial:    " << board.motherboard_version << " / " << board.motherboard_serial << "\n"
            << "  part number:         " << board.motherboard_part_number << "\n"
            << "  BIOS version / date: " << board.bios_version << " / " << board.bios_date << "\n"
            << "  SMBIOS:              " << board.smbios_version << " (" << board.smbios_major_version << "."
            << board.smbios_minor_version << ")\n"
            << "  socket:              " << board.socket << "\n"
            << "  sensor chip:         " << (board.superio_chip.empty() ? "-" : board.superio_chip) << "\n"
            << "  chipset / PCH / sys: " << Temperature(board.chipset_temperature_celsius) << " / "
            << Temperature(board.pch_temperature_celsius) << " / " << Temperature(board.system_temperature_celsius)
            << "\n";
  for (const auto& voltage : board.voltage_sensors) {
    std::cout << "  voltage " << voltage.name << ": " << Number(voltage.voltage_volts, 3) << " V (nominal "
              << Number(voltage.nominal_voltage, 3) << " V)\n";
  }
  for (const auto& fan : board.fan_sensors) {
    std::cout << "  fan " << fan.name << ": " << fan.rpm << " rpm, " << fan.control_mode;
    // Duty cycle and fan type are added for fans in "PWM" mode alone; any other mode ends the line
    // after its name. The comparison is with the exact text, so the spelling in control_mode
    // matters.
    if (fan.control_mode == "PWM") std::cout << " " << Number(fan.duty_cycle_percent) << " % (" << fan.fan_type << ")";
    std::cout << "\n";
  }
  for (const auto& temperature : board.temperature_sensors) {
    std::cout << "  temperature " << temperature.name << ": " << Number(temperature.temperature_celsius) << " C\n";
  }
  for (const auto& battery : board.batteries) {
    std::cout << "  battery " << battery.name << ": " << Number(battery.charge_percent) << " %, " << battery.status
              << ", health " << battery.health << "\n";
  }
  std::cout << "  data source:         " << SourceName(board.data_source) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are answered before the sensor pipe is probed or a monitor is built, so
  // asking for them has no effect on a sensor service.
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  if (argc > 1) return brenmoor::command_line::RefuseArguments(kProgram, std::string("unknown argument ") + argv[1]);
  try {
    namespace report = brenmoor::hardware_report;
    const auto runtime = brenmoor::platform::SystemRuntime();
    hw::HardwareMonitorSources sources;
    sources.runtime = runtime;
    // The choice starts as StartedHere and is changed by the checks below. The pipe is probed
    // first, so a service that already answers wins even when the program also lies beside this
    // command; the folders are searched only when nothing answers.
    report::SensorServiceUse use = report::SensorServiceUse::StartedHere;
    if (report::ProbeSensorPipe(brenmoor::platform::SensorPipePath(hw::kLHMPipeName)) ==
        report::SensorPipeState::Served) {
      use = report::SensorServiceUse::InUseElsewhere;
    } else if (!SensorServiceFound()) {
      use = report::SensorServiceUse::NotFound;
    }
    if (use != report::SensorServiceUse::StartedHere) {
      // A factory that returns null leaves the monitor without a sensor client. This is what keeps
      // the report from connecting to a service in use elsewhere, and from trying to start a
      // program that was not found.
      sources.make_sensor_client = []() -> std::unique_ptr<hw::ILHMWrapper> { return nullptr; };
    }
    // The sources are moved into the monitor, so the runtime and the client factory have to be set
    // before this line. The local runtime handle stays valid for the sleeps below because it was
    // copied into the sources.
    hw::HardwareMonitor monitor(std::move(sources));

    if (use == report::SensorServiceUse::StartedHere) {
      // Waits in steps of 100 ms, at most 150 times, so about 15 seconds, and stops early once
      // initialization has ended either way. The loop does not tell success from failure; the
      // ready flag read afterwards does.
      for (int i = 0; i < 150 && monitor.GetLHMStatus().initializing; ++i) {
        runtime->Sleep(std::chrono::milliseconds(100));
      }
    }
    // The status is fetched again here, after the wait, so the line shows how the start ended. For
    // the other two uses the text does not depend on the status.
    std::cout << report::SensorServiceLine(use, monitor.GetLHMStatus()) << "\n\n";

    // Loads are rates: give the counters a measurable interval.
    runtime->Sleep(std::chrono::milliseconds(500));
    // Called once, after the pause and ahead of the four getters, so the records printed below are
    // all requested within the cycle begun here.
    monitor.StartSensorCycle();
    PrintCpu(monitor.GetCpuInfo());
    std::cout << "\n";
    PrintGpu(monitor.GetGpuInfo());
    std::cout << "\n";
    PrintMemory(monitor.GetMemoryInfo());
    std::cout << "\n";
    PrintMotherboard(monitor.GetMotherboardInfo());
    return 0;
  } catch (const std::exception& e) {
    // Whatever was printed before the exception stays on standard output; the reason goes to
    // standard error and the exit code is 1. The monitor belongs to the try block, so it is
    // already destroyed at this point.
    std::cerr << "brenmoor-hardware-report: " << e.what() << "\n";
    return 1;
  }
}
