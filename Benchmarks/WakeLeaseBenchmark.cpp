// The cost of taking and giving back a lease on a kind that is already held: no inhibitor is created
// or released, only the engine's bookkeeping, a fresh receipt identifier and the receipt itself.

#include <benchmark/benchmark.h>

#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

namespace {

using velto::PowerAssertionKind;

// An assertion that costs nothing to hold.
class HeldAssertion final : public velto::WakeAssertionHandle {
  public:
    explicit HeldAssertion(PowerAssertionKind kind) : kind_(kind) {}
    PowerAssertionKind kind() const override { return kind_; }
    bool isActive() const override { return true; }
    void release() override {}

  private:
    PowerAssertionKind kind_;
};

void acquireAndReleaseOnAHeldKind(benchmark::State& state) {
    auto engine = velto::WakeLeaseEngine::create(
        [](PowerAssertionKind kind, const std::string&) { return std::make_shared<HeldAssertion>(kind); });
    const auto holder = engine->acquire(PowerAssertionKind::systemIdleSleep, "holder");
    for (auto _ : state) {
        auto receipt = engine->acquire(PowerAssertionKind::systemIdleSleep, "benchmark");
        receipt->release();
        benchmark::DoNotOptimize(receipt);
    }
}
BENCHMARK(acquireAndReleaseOnAHeldKind)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
