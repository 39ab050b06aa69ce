// The CPU time of opening libcurl for a transfer and closing it again: what
// every cloud call pays now that libcurl and its libraries are mapped only
// while a transfer runs. OpenSSL is loaded beforehand, as the service's RPC
// library loads it, so it is not counted.
#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"
#include <openssl/ssl.h>

#include "Platform/curl/curl_in_use.h"

namespace {

void BM_OpenAndCloseLibcurl(benchmark::State& state) {
  OPENSSL_init_ssl(0, nullptr);
  for (auto _ : state) {
    const brenmoor::platform::CurlInUse libcurl;
    if (!libcurl.Ready()) {
      state.SkipWithError(libcurl.Error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_OpenAndCloseLibcurl)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"curl_load_benchmark", BRENMOOR_BENCHMARK_USAGE("curl_load_benchmark")
    "The CPU time of opening libcurl for a transfer and closing it again.\n"};

}  // namespace

int main(int argc, char** argv) { return brenmoor::bench::RunBenchmarkProgram(kProgram, argc, argv); }
