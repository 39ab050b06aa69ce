/*
 * Feeds made-up anomalies through AlertPipeline and checks the verdict, the trace of stages and
 * the stored row. Passing() builds an input that clears all seven stages, and the cases change a
 * few of its fields to stop it at a chosen stage. A run ends as an alert, as something to monitor
 * or as ignored, and a stage that stops it is the last one in the trace. Time comes from a
 * FakeRuntime moved by hand, because the last stage depends on earlier alerts and the clock. Row
 * writes go through the fixture's queue, so tests drain it before they read the table.
 */
#include "Core/che/alert_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A WORKING-state CPU anomaly that passes every stage.
PipelineInput Passing() {
  // Several values sit right on a limit: 10 seconds is exactly the time needed, 2 signals exactly
  // the correlation needed, and 60 % confidence just meets the idle limit. Changing one here
  // alters the cases that leave that field alone.
  PipelineInput input;
  input.anomaly_id = "CHE_0123456789abcdef";
  input.component_type = "CPU";
  input.component_id = "cpu0";
  input.metric_name = "utilization";
  input.value = 50;
  input.deviation_percent = 30;
  input.z_score = 2;
  input.correlated_signals = 2;
  input.context_state = 1;
  input.sustained_seconds = 10;
  input.models_agreeing = 2;
  input.models_total = 5;
  input.confidence_percent = 60;
  return input;
}

enum class Outcome { Alert, Monitor, Ignored };

// An accepted run carries rejection_stage 1 and an empty reason, so the stage number alone does
// not show that a run was rejected. For a rejected run it is stages_passed + 1, as in 3 passed and
// rejected at 4.
struct StageCase {
  const char* name;
  std::function<void(PipelineInput&)> change;
  Outcome outcome;
  int stages_passed;
  int rejection_stage;
  std::string reason;
};

// The caller passes the runtime in, so a test can keep its own pointer and advance the same clock
// that the pipeline reads.
AlertPipelineOptions Options(std::shared_ptr<FakeRuntime> runtime) {
  AlertPipelineOptions options;
  options.runtime = std::move(runtime);
  options.seed = 11;
  return options;
}

TEST(AlertPipelineStages, EachStageDecidesAsTheTableSays) {
  // Limits are tried from both sides: a z-score of 1.5 passes and 1.49 fails. Percentages in the
  // reasons are cut, not rounded, so 12.7 reads as 12% and 54.9 as 54%. The confidence needed
  // depends on the state: 50 for WORKING, 55 for COMPILING and 60 for IDLE, which is why 58 passes
  // in the first and fails in the last.
  const std::vector<StageCase> cases = {
      {"every stage passes", [](PipelineInput&) {}, Outcome::Alert, 7, 1, ""},
      {"deviation exactly at the minimums", [](PipelineInput& i) { i.deviation_percent = 15.0; i.z_score = 1.5; },
       Outcome::Alert, 7, 1, ""},
      {"negative deviation counts by size", [](PipelineInput& i) { i.deviation_percent = -20; i.z_score = -2; },
       Outcome::Alert, 7, 1, ""},
      {"small deviation", [](PipelineInput& i) { i.deviation_percent = 12.7; i.z_score = 1.2; }, Outcome::Ignored, 0,
       1, "Insufficient deviation (12% deviation, z-score: 1.200000)"},
      {"large deviation, small z-score", [](PipelineInput& i) { i.z_score = 1.49; }, Outcome::Ignored, 0, 1,
       "Insufficient deviation (30% deviation, z-score: 1.490000)"},
      {"one correlated signal", [](PipelineInput& i) { i.correlated_signals = 1; }, Outcome::Monitor, 1, 2,
       "Insufficient correlation (only 1 correlated signals, need 2)"},
      {"idle CPU at 10 % is normal",
       [](PipelineInput& i) { i.context_state = 0; i.value = 10; }, Outcome::Ignored, 2, 3,
       "Normal behavior for IDLE state"},
      {"idle deviation of exactly 50 % is still normal",
       [](PipelineInput& i) { i.context_state = 0; i.value = 10; i.deviation_percent = 50; }, Outcome::Ignored, 2, 3,
       "Normal behavior for IDLE state"},
      {"idle deviation above 50 % passes the context",
       [](PipelineInput& i) { i.context_state = 0; i.value = 10; i.deviation_percent = 50.5; }, Outcome::Alert, 7, 1,
       ""},
      {"idle rule reads usage of any component",
       [](PipelineInput& i) { i.context_state = 0; i.component_type = "Memory"; i.metric_name = "usage"; i.value = 19; },
       Outcome::Ignored, 2, 3, "Normal behavior for IDLE state"},
      {"working falls back to the caller's verdict", [](PipelineInput& i) { i.normal_for_context = true; },
       Outcome::Ignored, 2, 3, "Normal behavior for WORKING state"},
      {"compiling CPU above 80 % is normal",
       [](PipelineInput& i) { i.context_state = 4; i.value = 81; }, Outcome::Ignored, 2, 3,
       "Normal behavior for COMPILING state"},
      {"compiling CPU at exactly 80 % is not",
       [](PipelineInput& i) { i.context_state = 4; i.value = 80; i.confidence_percent = 55; }, Outcome::Alert, 7, 1,
       ""},
      {"gaming GPU temperature above 70 is normal",
       [](PipelineInput& i) { i.context_state = 2; i.component_type = "GPU"; i.metric_name = "temperature"; i.value = 71; },
       Outcome::Ignored, 2, 3, "Normal behavior for GAMING state"},
      {"crypto mining named unknown",
       [](PipelineInput& i) { i.context_state = 6; i.normal_for_context = true; }, Outcome::Ignored, 2, 3,
       "Normal behavior for UNKNOWN state"},
      {"infected named unknown",
       [](PipelineInput& i) { i.context_state = 7; i.normal_for_context = true; }, Outcome::Ignored, 2, 3,
       "Normal behavior for UNKNOWN state"},
      {"sustained nine seconds", [](PipelineInput& i) { i.sustained_seconds = 9; }, Outcome::Monitor, 3, 4,
       "Not sustained (only 9 seconds, need 10)"},
      {"one model of five", [](PipelineInput& i) { i.models_agreeing = 1; }, Outcome::Monitor, 4, 5,
       "Insufficient ensemble agreement (1/5 models agree)"},
      {"58 % is enough while working", [](PipelineInput& i) { i.confidence_percent = 58; }, Outcome::Alert, 7, 1, ""},
      {"58 % is enough while gaming",
       [](PipelineInput& i) { i.context_state = 2; i.confidence_percent = 58; }, Outcome::Alert, 7, 1, ""},
      {"58 % is too little while idle",
       [](PipelineInput& i) { i.context_state = 0; i.confidence_percent = 58; }, Outcome::Monitor, 5, 6,
       "Confidence too low (58%, need 60%)"},
      {"54.9 % is too little while compiling",
       [](PipelineInput& i) { i.context_state = 4; i.confidence_percent = 54.9; }, Outcome::Monitor, 5, 6,
       "Confidence too low (54%, need 55%)"},
      {"the engine's zero confidence never passes", [](PipelineInput& i) { i.confidence_percent = 0; },
       Outcome::Monitor, 5, 6, "Confidence too low (0%, need 50%)"},
      // Figures that are not numbers fail their stage with a readable text
      // rather than passing (infinity) or being cast to an integer (NaN).
      {"NaN deviation", [](PipelineInput& i) { i.deviation_percent = kNaN; }, Outcome::Ignored, 0, 1,
       "Insufficient deviation (nan% deviation, z-score: 2.000000)"},
      {"infinite deviation", [](PipelineInput& i) { i.deviation_percent = kInf; }, Outcome::Ignored, 0, 1,
       "Insufficient deviation (inf% deviation, z-score: 2.000000)"},
      {"NaN confidence", [](PipelineInput& i) { i.confidence_percent = kNaN; }, Outcome::Monitor, 5, 6,
       "Confidence too low (nan%, need 50%)"},
      {"infinite confidence", [](PipelineInput& i) { i.confidence_percent = kInf; }, Outcome::Monitor, 5, 6,
       "Confidence too low (inf%, need 50%)"},
      {"deviation beyond the integer range", [](PipelineInput& i) { i.deviation_percent = 1e30; i.z_score = 0; },
       Outcome::Ignored, 0, 1, "Insufficient deviation (1000000000000000019884624838656% deviation, z-score: 0.000000)"},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pipeline. Many share the component and metric of Passing(), so with a
    // shared one the first alert would make stage 7 suppress the later ones.
    AlertPipeline pipeline(Options(std::make_shared<FakeRuntime>()));
    PipelineInput input = Passing();
    c.change(input);
    const PipelineResult r = pipeline.Process(input);
    // Comparing all three flags with the one outcome also proves that exactly one of them is set.
    EXPECT_EQ(r.alert_generated, c.outcome == Outcome::Alert);
    EXPECT_EQ(r.monitor, c.outcome == Outcome::Monitor);
    EXPECT_EQ(r.ignored, c.outcome == Outcome::Ignored);
    EXPECT_EQ(r.stages_passed, c.stages_passed);
    EXPECT_EQ(r.rejection_stage, c.rejection_stage);
    EXPECT_EQ(r.rejection_reason, c.reason);
    // The stage that fails leaves a result too. With 9 sustained seconds, 3 stages pass and 4
    // results are expected; an alert has all 7.
    const std::size_t ran = c.outcome == Outcome::Alert ? 7u : static_cast<std::size_t>(c.stages_passed + 1);
    // This has to be fatal, as the loop below indexes the results up to this size.
    ASSERT_EQ(r.stage_results.size(), ran);
    for (std::size_t s = 0; s < ran; ++s) {
      EXPECT_EQ(r.stage_results[s].stage, static_cast<int>(s + 1));
      // Every result before the last must have passed, since a failure ends the run. The last one
      // passed only if the run raised an alert.
      EXPECT_EQ(r.stage_results[s].passed, s + 1 < ran || c.outcome == Outcome::Alert);
    }
    EXPECT_EQ(r.anomaly_id, input.anomaly_id);
    // NaN is unequal even to itself, so an equality check would fail although the value came
    // through. Infinite inputs are left out here as well.
    if (std::isfinite(input.confidence_percent)) {
      EXPECT_EQ(r.final_confidence, input.confidence_percent);
    }
  }
}

// The clock does not move between the two runs, so the second falls inside the suppression window,
// and it must still get an id of its own.
TEST(AlertPipelineStages, PipelineIdsAreSixteenHexDigitsAndNewForEveryRun) {
  AlertPipeline pipeline(Options(std::make_shared<FakeRuntime>()));
  const std::string first = pipeline.Process(Passing()).pipeline_id;
  const std::string second = pipeline.Process(Passing()).pipeline_id;
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{16}"))) << first;
  EXPECT_NE(first, second);
}

// --- Stage 7: the suppression window on the runtime's steady clock ----------

TEST(AlertPipelineSuppression, ARepeatWithin300SecondsIsSuppressedAndAt300ItAlertsAgain) {
  auto runtime = std::make_shared<FakeRuntime>();
  AlertPipeline pipeline(Options(runtime));
  ASSERT_TRUE(pipeline.Process(Passing()).alert_generated);

  // One second short of the window. The repeat clears six stages and is stopped by the seventh,
  // which gives monitor rather than ignored.
  runtime->Advance(299s);
  const PipelineResult repeat = pipeline.Process(Passing());
  EXPECT_FALSE(repeat.alert_generated);
  EXPECT_TRUE(repeat.monitor);
  EXPECT_EQ(repeat.rejection_stage, 7);
  EXPECT_EQ(repeat.stages_passed, 6);
  EXPECT_EQ(repeat.rejection_reason, "Alert suppressed (recent similar alert)");

  PipelineInput other_core = Passing();
  other_core.component_id = "cpu1";
  EXPECT_TRUE(pipeline.Process(other_core).alert_generated) << "another component id is another key";

  // This makes 300 seconds since the first cpu0 alert, so the window excludes its own end. The
  // cpu1 alert one second earlier must not count against cpu0.
  runtime->Advance(1s);
  EXPECT_TRUE(pipeline.Process(Passing()).alert_generated);
}

// Attempts at 100 and 200 seconds are suppressed and the one at 300 alerts. If a suppressed
// attempt restarted the window, the last one would be measured from 200 and stay suppressed.
TEST(AlertPipelineSuppression, SuppressedAttemptsDoNotExtendTheWindow) {
  auto runtime = std::make_shared<FakeRuntime>();
  AlertPipeline pipeline(Options(runtime));
  ASSERT_TRUE(pipeline.Process(Passing()).alert_generated);
  runtime->Advance(100s);
  EXPECT_FALSE(pipeline.Process(Passing()).alert_generated);
  runtime->Advance(100s);
  EXPECT_FALSE(pipeline.Process(Passing()).alert_generated);
  runtime->Advance(100s);
  EXPECT_TRUE(pipeline.Process(Passing()).alert_generated);
}

TEST(AlertPipelineSuppression, PruningEvery100RunsKeepsTheWindowOfRecentAlerts) {
  auto runtime = std::make_shared<FakeRuntime>();
  AlertPipeline pipeline(Options(runtime));
  ASSERT_TRUE(pipeline.Process(Passing()).alert_generated);
  runtime->Advance(200s);
  // 99 more runs reach stage 7 (suppressed); the 100th run prunes, but the
  // 200-second-old alert is still inside the window and must stay.
  for (int i = 0; i < 99; ++i) ASSERT_FALSE(pipeline.Process(Passing()).alert_generated);
  // Now 299 seconds after the alert. Had the pruning on the 100th run dropped the entry, this run
  // would find no earlier alert and raise a new one.
  runtime->Advance(99s);
  EXPECT_FALSE(pipeline.Process(Passing()).alert_generated);
}

// --- The che_alert_pipeline rows ---------------------------------------------

class AlertPipelineRows : public PersistenceTest {
 protected:
  PipelineResult Run(const PipelineInput& input) { return pipeline_.Process(input); }
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves just this helper; the
  // calling test goes on.
  void Drain() { ASSERT_TRUE(queue_->WaitForDrain(10000)); }

  // Must stay declared before pipeline_: members are initialised in declaration order, and the
  // pipeline's options copy this pointer.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  AlertPipeline pipeline_{Options(runtime_)};
};

TEST_F(AlertPipelineRows, EveryRunIsOneRowWithItsStages) {
  pipeline_.SetDbHandler(facade_.get());
  const PipelineResult all = Run(Passing());
  // Another component id keeps this run apart from the alert just raised. With 3 seconds it stops
  // at stage 4, so the columns for stages 4 to 7 hold 0, including the stages that never ran.
  PipelineInput short_lived = Passing();
  short_lived.component_id = "cpu1";
  short_lived.sustained_seconds = 3;
  const PipelineResult at_four = Run(short_lived);
  PipelineInput nameless = Passing();
  nameless.anomaly_id = "";
  // The z-score is still 2, but deviation and z-score must both reach their minimum, so this run
  // stops at stage 1. It still gets a row.
  nameless.deviation_percent = 1;
  const PipelineResult nameless_result = Run(nameless);
  Drain();

  // The tests below rely on this column order: index 11 is anomaly_id and index 12 the timestamp.
  // quote() shows an empty reason as '' and a missing one as NULL.
  const std::string columns =
      "SELECT stage1_deviation, stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, "
      "stage6_confidence, stage7_generated, total_stages_passed, rejection_stage, quote(rejection_reason), "
      "final_confidence, anomaly_id, timestamp FROM che_alert_pipeline WHERE pipeline_id = ";
  // A lambda that returns a value cannot use ASSERT, so a missing row yields an empty vector. The
  // comparison then fails instead of reading rows[0] out of range.
  const auto row = [&](const PipelineResult& r) {
    auto rows = Rows(columns + "'" + r.pipeline_id + "'");
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  };
  // The fake clock stands still during this test, so one value, in whole seconds since the epoch,
  // fits every row.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count());
  EXPECT_EQ(row(all), (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "7", "1", "''", "60.0",
                                                "CHE_0123456789abcdef", now}));
  EXPECT_EQ(row(at_four), (std::vector<std::string>{"1", "1", "1", "0", "0", "0", "0", "3", "4",
                                                    "'Not sustained (only 3 seconds, need 10)'", "60.0",
                                                    "CHE_0123456789abcdef", now}));
  const auto empty_id = row(nameless_result);
  ASSERT_EQ(empty_id.size(), 13u);
  EXPECT_EQ(empty_id[11], "");
  EXPECT_EQ(One("SELECT quote(anomaly_id) FROM che_alert_pipeline WHERE pipeline_id = '" +
                nameless_result.pipeline_id + "'"),
            "''")
      << "an empty id is stored as an empty text, not NULL";
}

// The quote in the id would end a string literal if the id were pasted into the statement, so
// reading it back unchanged shows that it travelled as a value. The NaN run is rejected at stage 6
// and is stored all the same.
TEST_F(AlertPipelineRows, NonFiniteConfidenceIsStoredAsNullAndQuotesStayText) {
  pipeline_.SetDbHandler(facade_.get());
  PipelineInput input = Passing();
  input.anomaly_id = "x'); DROP TABLE che_alert_pipeline; --";
  input.confidence_percent = kNaN;
  const PipelineResult r = Run(input);
  Drain();
  EXPECT_EQ(One("SELECT quote(final_confidence) FROM che_alert_pipeline WHERE pipeline_id = '" + r.pipeline_id + "'"),
            "NULL");
  // Looks the row up by pipeline_id, which is plain hex; the anomaly id would need escaping in
  // this query text.
  EXPECT_EQ(One("SELECT anomaly_id FROM che_alert_pipeline WHERE pipeline_id = '" + r.pipeline_id + "'"),
            input.anomaly_id);
}

// SetDbHandler is not called here. Draining before the count makes sure that a row still in the
// queue would be noticed.
TEST_F(AlertPipelineRows, WithoutADatabaseTheRunStillAnswers) {
  const PipelineResult r = Run(Passing());
  EXPECT_TRUE(r.alert_generated);
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_alert_pipeline"), "0");
}

}  // namespace
}  // namespace Brenmoor::CHE
