#include "Core/che/che_engine.h"

#include <atomic>
#include <mutex>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

std::mutex instance_lock;
std::atomic<CHEEngine*> current_instance{nullptr};

// Never destroyed: a late caller during exit still finds its engine.
std::shared_ptr<CHEEngine>& HeldInstance() {
  static auto* held = new std::shared_ptr<CHEEngine>();
  return *held;
}

}  // namespace

CHEEngine::CHEEngine(Options options) : options_(std::move(options)) {}

CHEEngine& CHEEngine::GetInstance() {
  if (CHEEngine* engine = current_instance.load(std::memory_order_acquire)) return *engine;
  std::lock_guard lock(instance_lock);
  if (!HeldInstance()) HeldInstance() = std::make_shared<CHEEngine>();
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return *HeldInstance();
}

bool CHEEngine::SetInstance(std::shared_ptr<CHEEngine> engine) {
  std::lock_guard lock(instance_lock);
  if (!engine || HeldInstance()) return false;
  HeldInstance() = std::move(engine);
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return true;
}

bool CHEEngine::Initialize(std::shared_ptr<void>, Database::DbOperationsHandler*) {
  BRENMOOR_LOG(CheEngine, Warn, "[CHE] Health engine not available in this build; not initialised");
  return false;
}

bool CHEEngine::Start() { return false; }

void CHEEngine::Stop() {}

CHEEngine::LearningStatus CHEEngine::GetLearningStatus() const { return LearningStatus{"Unknown", 0, 0.0}; }

void CHEEngine::ProcessTelemetryBatch(const TelemetryBatch&) {}

void CHEEngine::ProcessProcessData(const std::string&, const std::string&, double, double, double, double, double) {}

void CHEEngine::ProcessSMARTData(const std::string&, int, int, int, int, int, int, int) {}

}  // namespace Brenmoor::CHE
