#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/alert_pipeline.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/ensemble_voter.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/failure_predictor.h"
#include "Platform/runtime/fake_runtime.h"

namespace Brenmoor::CHE {

// Reaches the engine's members that a test needs to set: the latest
// metrics, the usage state, the learned baselines and the optional members.
class CHEEngineTestPeer {
 public:
  explicit CHEEngineTestPeer(CHEEngine& engine) : engine_(engine) {}

  void SetMetrics(const StateMetrics& metrics) {
    std::lock_guard lock(engine_.metrics_mutex_);
    engine_.current_metrics_ = metrics;
  }
  // Gives the engine a fresh detector on the test's clock and drives it into
  // `state` with one sample that only that state's profile matches.
  void EnterState(SystemState state, const std::shared_ptr<brenmoor::platform::FakeRuntime>& runtime) {
    StateMetrics m;
    if (state == SystemState::GAMING) {
      m.cpu_usage = 80;
      m.gpu_usage = 80;
      m.process_names = {"gamescope"};
    } else if (state == SystemState::WORKING) {
      m.cpu_usage = 30;
      m.disk_io = 10;
      m.process_names = {"code", "firefox"};
    } else if (state == SystemState::COMPILING) {
      m.cpu_usage = 95;
      m.disk_io = 60;
      m.process_names = {"cc1", "cc1plus", "gcc", "g++", "clang", "rustc", "make", "ninja", "cargo"};
    }
    engine_.state_detector_ = std::make_unique<SystemStateDetector>(runtime);
    runtime->Advance(std::chrono::seconds(4));
    engine_.state_detector_->DetectState(m, nullptr);
    ASSERT_EQ(engine_.state_detector_->GetCurrentState(), state);
  }
  // The learning counters as the engine keeps them: `phase` and the samples
  // counted in it, which give the learning confidence of the proposals.
  void SetLearning(std::int32_t phase, std::int64_t phase_samples) {
    engine_.learning_phase_ = phase;
    engine_.phase_samples_ = phase_samples;
  }
  FailurePredictor& Predictor() { return *engine_.failure_predictor_; }
  void DropThresholdManager() { engine_.threshold_manager_.reset(); }
  // The worked examples are figured for an engine that consults no alert
  // pipeline, confidence calculator, feedback learner or ensemble voter.
  void DropAdvisers() {
    engine_.alert_pipeline_.reset();
    engine_.confidence_calculator_.reset();
    engine_.feedback_learning_.reset();
    engine_.ensemble_voter_.reset();
  }
  void DropAnalyzers() {
    engine_.bottleneck_analyzer_.reset();
    engine_.degradation_scorer_.reset();
    engine_.failure_predictor_.reset();
  }
  void SetLearnedBaseline(const std::string& key, double mean, double std_dev, int count) {
    std::lock_guard lock(engine_.baselines_mutex_);
    auto& b = engine_.learned_baselines_[key];
    b.mean = mean;
    b.std_dev = std_dev;
    b.count = count;
  }

 private:
  CHEEngine& engine_;
};

}  // namespace Brenmoor::CHE
