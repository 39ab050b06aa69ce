// The health-predictions document: readiness, learning stage, a one-word
// verdict, the component predictions and display names of the components.
#include "Core/service-engine/host/health_predictions.h"

#include <cmath>
#include <exception>
#include <map>
#include <sstream>

#include "Core/service-engine/host/service_host.h"
#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor {
namespace {

using Bridge::PredictionEnhancer;
using Logging::LogLevel;

// As a stream with default settings writes a double; an unknown figure as 0.
std::string Number(double value) {
  // Default stream formatting keeps six significant digits: 0.123456789 becomes 0.123457 and
  // 1234567 becomes 1.23457e+06, both valid JSON numbers. Infinity and NaN have no JSON form, and
  // writing them would make the whole document unreadable.
  std::ostringstream out;
  out << (std::isfinite(value) ? value : 0.0);
  return out.str();
}

// Texts the engine and the inventory give: escaped too, so that a name
// holding a quote cannot break the document.
std::string Text(const std::string& text) { return "\"" + brenmoor::text::EscapeJson(text) + "\""; }

std::string Flag(bool value) { return value ? "true" : "false"; }

// Disk predictions carry the model only inside their evidence texts. The first line holding
// "Model: " decides: what follows those 7 characters is taken and trailing dots, spaces and line
// ends are cut, so "Model: ABC 500." gives "ABC 500". Other components, and disks without such a
// line, get an empty name.
std::string DiskName(const PredictionEnhancer::PredictiveAlert& prediction) {
  if (prediction.componentType != "Disk") return "";
  for (const auto& line : prediction.evidence) {
    const std::size_t at = line.find("Model: ");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 7);
    while (!name.empty() && (name.back() == '.' || name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
      name.pop_back();
    }
    return name;
  }
  return "";
}

// Gives one name per component type as a JSON object. For types other than disks the first
// component listed wins, because emplace keeps an existing entry; disks are collected so that each
// one is shown.
std::string ComponentNames(const brenmoor::HardwareInventory& inventory) {
  std::map<std::string, std::string> names;
  std::vector<std::string> disks;
  for (const auto& component : inventory.components()) {
    const std::string& maker = component.manufacturer();
    const std::string& model = component.model();
    std::string name = !maker.empty() && !model.empty() ? maker + " " + model
                       : !model.empty()                 ? model
                       : !maker.empty()                 ? maker
                                                        : component.component_type();
    // The inventory writes this type in capitals, while the predictions say "Disk"; the
    // comparisons are case sensitive, so the two spellings must not be mixed.
    if (component.component_type() == "DISK") {
      const auto letter = component.properties().find("drive_letter");
      // With a drive letter the entry reads, for example, "C: - Maker Model" when the property
      // holds "C:".
      if (letter != component.properties().end()) name = letter->second + " - " + name;
      disks.push_back(name);
    } else {
      names.emplace(component.component_type(), name);
    }
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [type, name] : names) {
    if (!first) out += ",";
    first = false;
    out += Text(type) + ":" + Text(name);
  }
  if (!disks.empty()) {
    // `first` is still true when the inventory held nothing but disks; a comma here would then
    // open the object.
    if (!first) out += ",";
    std::string joined;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      if (i > 0) joined += "\n";
      joined += disks[i];
    }
    out += "\"DISK\":" + Text(joined);
  }
  return out + "}";
}

}  // namespace

// Starts from 100 and takes off the weighted failure probabilities. The weights add up to 1, so
// probabilities from 0 to 1 keep the score between 0 and 100. A type without a prediction takes
// nothing off, and one not weighted here is ignored. Example: CPU 0.5 and Memory 0.2 give 0.15 +
// 0.04 = 0.19, a score of 81 and "Monitoring". A CPU at 1.0 alone gives 70, "Warning".
std::string HealthVerdict(const std::vector<PredictionEnhancer::PredictiveAlert>& predictions, bool initializing) {
  if (predictions.empty()) return initializing ? "Checking" : "Good";
  std::map<std::string, double> highest;
  double disk_sum = 0.0;
  int disk_count = 0;
  for (const auto& p : predictions) {
    // A NaN would spread through the sum, fail every comparison below and end as "Critical".
    const double probability = std::isfinite(p.failureProbability) ? p.failureProbability : 0.0;
    auto [it, inserted] = highest.emplace(p.componentType, probability);
    // Several predictions for one type count once, with the worst of them.
    if (!inserted && probability > it->second) it->second = probability;
    if (p.componentType == "Disk") {
      disk_sum += probability;
      ++disk_count;
    }
  }
  double sum = 0.0;
  for (const auto& [type, weight] : {std::pair<const char*, double>{"CPU", 0.3}, {"GPU", 0.25}, {"Memory", 0.2},
                                     {"Motherboard", 0.15}}) {
    const auto it = highest.find(type);
    if (it != highest.end()) sum += weight * it->second;
  }
  // Disks count by their average, not their worst: 0.2 and 0.6 average 0.4 and take off 0.04, or 4
  // points.
  if (disk_count > 0) sum += 0.1 * (disk_sum / disk_count);
  const double score = (1.0 - sum) * 100.0;
  if (score >= 90) return "Good";
  if (score >= 75) return "Monitoring";
  if (score >= 50) return "Warning";
  return "Critical";
}

std::string BuildHealthPredictionsJson(const HealthPredictionInputs& inputs) {
  const auto& stage = inputs.stage;
  std::string json = "{\"initializationStatus\":{";
  json += "\"isInitializing\":" + Flag(inputs.initializing);
  json += ",\"secondsUntilReady\":" + std::to_string(inputs.secondsUntilReady);
  json += std::string(",\"message\":\"") +
          (inputs.initializing ? "Predictions are being calculated. Please wait..." : "Ready") + "\"}";
  json += ",\"learningStage\":{";
  json += "\"stageNumber\":" + std::to_string(stage.stageNumber);
  json += ",\"stageName\":" + Text(stage.stageName);
  json += ",\"stageDescription\":" + Text(stage.stageDescription);
  json += ",\"minutesInStage\":" + std::to_string(stage.minutesInStage);
  json += ",\"minutesUntilNextStage\":" + std::to_string(stage.minutesUntilNextStage);
  json += ",\"totalMinutesElapsed\":" + std::to_string(stage.totalMinutesElapsed);
  json += ",\"confidenceLevel\":" + Number(stage.confidenceLevel);
  json += ",\"canMakePredictions\":" + Flag(stage.canMakePredictions) + "}";
  // The stage holds the confidence as a fraction, so 0.25 is written as 25.
  json += ",\"confidencePercentage\":" + Number(stage.confidenceLevel * 100.0);

  std::vector<PredictionEnhancer::PredictiveAlert> predictions;
  // An unset function is skipped too, as calling it would throw. Whatever happens in the fetch,
  // the document is still completed, with an empty list if need be.
  if (!inputs.initializing && inputs.predictions) {
    LogHost(LogLevel::Info, "[HEALTH] Getting predictions from scientific predictor...");
    try {
      predictions = inputs.predictions();
      LogHost(LogLevel::Info, "[HEALTH] Got " + std::to_string(predictions.size()) + " predictions");
    } catch (const std::exception& e) {
      LogHost(LogLevel::Error, std::string("[HEALTH] Error getting predictions: ") + e.what());
      predictions.clear();
    } catch (...) {
      LogHost(LogLevel::Error, "[HEALTH] Unknown error getting predictions");
      predictions.clear();
    }
  }
  // The verdict is one of a few fixed words, so it needs no escaping.
  json += ",\"systemHealth\":\"" + HealthVerdict(predictions, inputs.initializing) + "\"";
  json += ",\"predictions\":[";
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const auto& p = predictions[i];
    if (i > 0) json += ",";
    json += "{\"componentType\":" + Text(p.componentType);
    json += ",\"componentId\":" + Text(p.componentId);
    json += ",\"componentName\":" + Text(DiskName(p));
    json += ",\"failureProbability\":" + Number(p.failureProbability);
    json += ",\"timeToFailureHours\":" + Number(p.timeToFailureHours);
    json += ",\"confidence\":" + Number(p.confidence);
    json += ",\"severity\":" + Text(p.severity);
    json += ",\"recommendation\":" + Text(p.recommendation) + "}";
  }
  // The names come from the inventory, so they are there even while the engine is getting ready
  // and the predictions list is empty.
  json += "],\"componentNames\":" + ComponentNames(inputs.inventory) + "}";
  return json;
}

}  // namespace Brenmoor
