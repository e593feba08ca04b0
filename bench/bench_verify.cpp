// Cost of verifying one capability token against the Ed25519 check alone.
// The verifier should add little to crypto_sign_verify_detached: its rate on
// a valid token must stay at 0.95 or more of the raw signature check's rate
// on the same signed message.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "capability.hpp"
#include "token_signer.hpp"

namespace {

constexpr std::int64_t now = 1'767'225'600;
const std::string origin{zelo::build::production_web_origin};

struct SignedToken {
  zelo::test::TokenSigner signer = zelo::test::TokenSigner::random_key();
  std::string token =
      signer.sign(zelo::test::default_header_json(),
                  zelo::test::valid_claims_json(origin, zelo::test::base64url(std::string(32, 'c')), now));
  std::string message = token.substr(0, token.rfind('.'));
  unsigned char signature[crypto_sign_BYTES];
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];

  SignedToken() {
    const std::string signature_segment = token.substr(token.rfind('.') + 1);
    const std::string key = signer.public_key_b64();
    sodium_base642bin(signature, sizeof signature, signature_segment.data(), signature_segment.size(), nullptr, nullptr,
                      nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_base642bin(public_key, sizeof public_key, key.data(), key.size(), nullptr, nullptr, nullptr,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  }
};

const SignedToken& fixture() {
  static const SignedToken signed_token;
  return signed_token;
}

void BM_VerifyToken(benchmark::State& state) {
  const auto& f = fixture();
  const auto verifier = zelo::CapabilityVerifier::from_public_key_b64(f.signer.public_key_b64());
  if (!verifier || !verifier->verify(f.token, origin, now)) {
    state.SkipWithError("the benchmark token does not verify");
    return;
  }
  for (auto _ : state) {
    auto result = verifier->verify(f.token, origin, now);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawEd25519Verify(benchmark::State& state) {
  const auto& f = fixture();
  const auto* message = reinterpret_cast<const unsigned char*>(f.message.data());
  for (auto _ : state) {
    int status = crypto_sign_verify_detached(f.signature, message, f.message.size(), f.public_key);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

// Invalid tokens that fail before the signature check must be far cheaper.
void BM_RefuseOversizedToken(benchmark::State& state) {
  const auto verifier = zelo::CapabilityVerifier::from_public_key_b64(fixture().signer.public_key_b64());
  const std::string token(4097, 'A');
  for (auto _ : state) {
    auto result = verifier->verify(token, origin, now);
    benchmark::DoNotOptimize(result);
  }
}

// Repeated and interleaved (see main) so that load on the machine hits both
// alike; the ratio is taken from the medians.
BENCHMARK(BM_VerifyToken)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawEd25519Verify)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RefuseOversizedToken);

// Passes results on to the console and keeps the time per iteration of each
// benchmark: the median of its repetitions, or its single run.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) {
        seconds_per_iteration.try_emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        seconds_per_iteration[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_per_iteration;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Interleave repetitions by default; a later flag on the command line wins.
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.seconds_per_iteration;
  const auto verify = times.find("BM_VerifyToken");
  const auto raw = times.find("BM_RawEd25519Verify");
  if (verify != times.end() && raw != times.end() && verify->second > 0) {
    std::printf("verify rate / raw Ed25519 rate: %.3f (target >= 0.95)\n", raw->second / verify->second);
  }
  benchmark::Shutdown();
  return 0;
}
