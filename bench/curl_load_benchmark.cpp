// The CPU time of opening libcurl for a transfer and closing it again: what
// every cloud call pays now that libcurl and its libraries are mapped only
// while a transfer runs. OpenSSL is loaded beforehand, as the service's RPC
// library loads it, so it is not counted.
#include <benchmark/benchmark.h>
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

BENCHMARK_MAIN();
