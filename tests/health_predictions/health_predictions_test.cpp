// The health-predictions document: verdict, predictions and component names.
#include "Core/service-engine/host/health_predictions.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Brenmoor {
namespace {

using Bridge::PredictionEnhancer;
using Alert = PredictionEnhancer::PredictiveAlert;

// Uses a non-fatal check because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a parse error the caller still gets a value back, and the failure output holds both
// the parser's errors and the full text.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

// Only type and probability vary between the alerts; "CPU" gives the second argument "CPU0". Two
// alerts of one type therefore share that argument as well.
Alert Prediction(const std::string& type, double probability) {
  return PredictionEnhancer::BuildAlert(type, type + "0", probability, 0.5, 0);
}

// The score is 100 * (1 - weighted sum), with weights 0.3 for CPU, 0.25 for GPU, 0.2 for memory
// and 0.1 for disk. A type without a weight, such as Fan, leaves the score at 100 even at
// probability 1.0. The score of exactly 75 fixes which band owns that edge: Monitoring, not
// Warning.
TEST(HealthVerdictTest, WeightedProbabilitiesPickTheBand) {
  struct Case {
    std::vector<Alert> predictions;
    bool initializing;
    std::string verdict;
  };
  // The first two rows differ only in the flag: an empty list means "Checking" while initializing
  // and "Good" afterwards.
  const std::vector<Case> cases = {
      {{}, true, "Checking"},
      {{}, false, "Good"},
      // 0.3*0.15 + 0.2*0.1 + 0.25*0.05 + 0.1*0.2 = 0.0975: score 90.25
      {{Prediction("CPU", 0.15), Prediction("Memory", 0.1), Prediction("GPU", 0.05), Prediction("Disk", 0.2)},
       false, "Good"},
      // the highest CPU counts: 0.3*0.9 = 0.27, score 73
      {{Prediction("CPU", 0.2), Prediction("CPU", 0.9)}, false, "Warning"},
      // the disks' mean counts: 0.1*0.4 = 0.04, score 96
      {{Prediction("Disk", 0.2), Prediction("Disk", 0.6)}, false, "Good"},
      {{Prediction("Fan", 1.0)}, false, "Good"},
      // 0.3*1 + 0.25*1 = 0.55, score 45
      {{Prediction("CPU", 1.0), Prediction("GPU", 1.0)}, false, "Critical"},
      // 0.25*1 = 0.25, score exactly 75
      {{Prediction("GPU", 1.0)}, false, "Monitoring"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(HealthVerdict(cases[i].predictions, cases[i].initializing), cases[i].verdict) << "case " << i;
  }
}

// The inventory owns the new component; the returned pointer is only for setting further fields,
// as the drive letter below does.
brenmoor::HardwareComponent* AddComponent(brenmoor::HardwareInventory& inventory, const std::string& type,
                                          const std::string& maker, const std::string& model) {
  auto* component = inventory.add_components();
  component->set_component_type(type);
  component->set_manufacturer(maker);
  component->set_model(model);
  return component;
}

TEST(HealthPredictionsDocumentTest, ReadyEngineListsPredictionsAndNames) {
  HealthPredictionInputs inputs;
  inputs.stage.stageNumber = 2;
  inputs.stage.stageName = "Behavior Profiling";
  inputs.stage.stageDescription = "Building behavioral profiles for components";
  inputs.stage.confidenceLevel = 0.5;
  inputs.stage.canMakePredictions = true;
  // The quotes in the model must be escaped in the document and come back unchanged after parsing.
  // The second CPU must not appear, as the first one supplies the name.
  AddComponent(inputs.inventory, "CPU", "AMD", "Ryzen \"7\"");
  AddComponent(inputs.inventory, "CPU", "Other", "Second");
  // With maker and model both empty, the name falls back to the type, "GPU".
  AddComponent(inputs.inventory, "GPU", "", "");
  (*AddComponent(inputs.inventory, "DISK", "Samsung", "SSD 870")->mutable_properties())["drive_letter"] = "/";
  // Disks are all listed, one per line. This one has no drive letter and no maker, so its line is
  // the bare model without a prefix or leading space.
  AddComponent(inputs.inventory, "DISK", "", "WD Blue");
  inputs.predictions = [] {
    Alert disk = Prediction("Disk", 0.2);
    // The component name comes from the first "Model: " entry, with the trailing full stop and
    // line break removed; the later entry is ignored.
    disk.evidence = {"Temperature: 40", "Model: Samsung SSD 870.\r\n", "Model: later"};
    disk.recommendation = "tab\there\x01";
    return std::vector<Alert>{Prediction("CPU", 0.15), disk};
  };
  const std::string json = BuildHealthPredictionsJson(inputs);
  const Json::Value doc = Parse(json);
  EXPECT_FALSE(doc["initializationStatus"]["isInitializing"].asBool());
  EXPECT_EQ(doc["initializationStatus"]["message"].asString(), "Ready");
  EXPECT_EQ(doc["learningStage"]["stageNumber"].asInt(), 2);
  EXPECT_EQ(doc["confidencePercentage"].asDouble(), 50);
  // 0.3*0.15 + 0.1*0.2 = 0.065, so the score is 93.5.
  EXPECT_EQ(doc["systemHealth"].asString(), "Good");
  ASSERT_EQ(doc["predictions"].size(), 2u);
  EXPECT_EQ(doc["predictions"][0]["componentName"].asString(), "");
  EXPECT_EQ(doc["predictions"][1]["componentName"].asString(), "Samsung SSD 870");
  EXPECT_EQ(doc["predictions"][1]["recommendation"].asString(), "tab\there\x01");
  // Searches the raw text, because parsing would turn the escapes back into characters and hide
  // how they were written.
  EXPECT_NE(json.find("tab\\there\\u0001"), std::string::npos);
  // The trailing comma proves the number is written as 720, without a decimal part.
  EXPECT_NE(json.find("\"timeToFailureHours\":720,"), std::string::npos);
  EXPECT_EQ(doc["componentNames"]["CPU"].asString(), "AMD Ryzen \"7\"");
  EXPECT_EQ(doc["componentNames"]["GPU"].asString(), "GPU");
  EXPECT_EQ(doc["componentNames"]["DISK"].asString(), "/ - Samsung SSD 870\nWD Blue");
}

TEST(HealthPredictionsDocumentTest, InitializingEngineIsNotAskedForPredictions) {
  HealthPredictionInputs inputs;
  inputs.initializing = true;
  inputs.secondsUntilReady = 180;
  // Captured by reference, so the flag shows whether the builder ever called the function. An
  // empty list in the result alone could not tell that apart from a call that returned nothing.
  bool asked = false;
  inputs.predictions = [&] {
    asked = true;
    return std::vector<Alert>{};
  };
  const std::string json = BuildHealthPredictionsJson(inputs);
  const Json::Value doc = Parse(json);
  EXPECT_FALSE(asked);
  EXPECT_EQ(doc["initializationStatus"]["message"].asString(), "Predictions are being calculated. Please wait...");
  EXPECT_EQ(doc["systemHealth"].asString(), "Checking");
  EXPECT_EQ(doc["predictions"].size(), 0u);
  // Checks the exact ending: the last member is an empty object, with no whitespace or newline
  // after it.
  EXPECT_EQ(json.substr(json.size() - 4), ":{}}");
}

TEST(HealthPredictionsDocumentTest, FailingPredictionsLeaveAValidDocument) {
  HealthPredictionInputs inputs;
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void. The builder has to catch the exception itself; the verdict is then that of an empty
  // list.
  inputs.predictions = []() -> std::vector<Alert> { throw std::runtime_error("engine busy"); };
  const Json::Value doc = Parse(BuildHealthPredictionsJson(inputs));
  EXPECT_EQ(doc["predictions"].size(), 0u);
  EXPECT_EQ(doc["systemHealth"].asString(), "Good");
}

}  // namespace
}  // namespace Brenmoor
