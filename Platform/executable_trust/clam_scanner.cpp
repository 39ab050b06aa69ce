#include <unistd.h>

#include <csignal>

#include "Platform/executable_trust/executable_trust.h"
#include "Platform/files/trusted_files.h"
#include "Platform/process/process.h"

namespace brenmoor::platform {
namespace {

class ClamScanner final : public MalwareScanner {
 public:
  ClamScanner(std::shared_ptr<Runtime> runtime, std::filesystem::path program, std::chrono::seconds limit)
      : runtime_(std::move(runtime)), program_(std::move(program)), limit_(limit) {}

  ScanResult ScanOpenedFile(int descriptor, const StopSignal& stop) override {
    // Run as root: never a program found on a search path or one that
    // another account could replace.
    if (!WhyNotTrustedToRun(program_).empty()) return ScanResult::kUnavailable;
    // The scanner reads the file the caller holds, as its standard input,
    // from the start: given a name it would open whatever the name leads to
    // by then.
    if (::lseek(descriptor, 0, SEEK_SET) != 0) return ScanResult::kUnavailable;
    SpawnOptions options;
    options.arguments = {"--no-summary", "--stdout", "-"};
    options.descriptors = {ChildDescriptor{0, descriptor}};
    SpawnResult started = SpawnProcess(program_, options);
    if (!started.ok()) return ScanResult::kUnavailable;
    ChildProcess& child = started.child;
    const SteadyTime deadline = runtime_->SteadyNow() + limit_;
    // Polled rather than waited for, so that a stop or the limit ends a
    // scan that loads its signatures for a long time.
    for (;;) {
      if (auto status = child.TryWait()) {
        // clamscan: 0 clean, 1 found, anything else an error of its own.
        if (status->exited && status->code == 0) return ScanResult::kClean;
        if (status->exited && status->code == 1) return ScanResult::kDetected;
        return ScanResult::kUnavailable;
      }
      if (runtime_->SteadyNow() >= deadline || !runtime_->WaitFor(std::chrono::milliseconds(50), stop)) {
        child.Signal(SIGKILL);
        child.Wait();
        return ScanResult::kUnavailable;
      }
    }
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::filesystem::path program_;
  std::chrono::seconds limit_;
};

}  // namespace

std::shared_ptr<MalwareScanner> MakeClamScanner(std::shared_ptr<Runtime> runtime, std::filesystem::path program,
                                                std::chrono::seconds limit) {
  return std::make_shared<ClamScanner>(std::move(runtime), std::move(program), limit);
}

}  // namespace brenmoor::platform
