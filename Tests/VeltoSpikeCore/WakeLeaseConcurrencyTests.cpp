// Many holders at once: threads acquiring, releasing and dropping leases, racing releases of the same
// receipt, and a preset session switching its lease, all on one engine. Meant to run under
// ThreadSanitizer as well; afterwards the engine's bookkeeping must agree with the receipts that
// are still outstanding, and every assertion must have been released exactly once.

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

#include "Support/FakeWakeAssertion.hpp"
#include "VeltoSpikeCore/PresetSessionController.hpp"
#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

namespace velto {
namespace {

using testing::FakeAssertionFactory;

constexpr auto kSystem = PowerAssertionKind::systemIdleSleep;
constexpr auto kDisplay = PowerAssertionKind::displayIdleSleep;
const std::set<PowerAssertionKind> kKindSets[] = {{kSystem}, {kDisplay}, {kSystem, kDisplay}};

TEST(WakeLeaseConcurrencyTest, HoldersRacingOnOneEngineKeepItConsistent) {
    constexpr int kThreads = 4;
    constexpr int kIterations = 2000;
    FakeAssertionFactory fake;
    auto engine = WakeLeaseEngine::create(fake.factory());
    PresetSessionController controller(engine);
    std::vector<std::vector<std::shared_ptr<WakeLeaseReceipt>>> kept(kThreads);
    std::barrier sync(kThreads + 1);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            std::vector<std::shared_ptr<WakeLeaseReceipt>>& mine = kept[t];
            sync.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                switch (random() % 6) {
                    case 0:  // fewer acquisitions than releases, so kinds keep dropping to zero
                        mine.push_back(engine->acquire(kKindSets[random() % 3], "holder"));
                        break;
                    case 1:
                    case 2:  // explicit release
                        if (!mine.empty()) {
                            const auto index = random() % mine.size();
                            mine[index]->release();
                            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(index));
                        }
                        break;
                    case 3:  // drop the last reference
                        if (!mine.empty()) {
                            mine.pop_back();
                        }
                        break;
                    case 4: {
                        const auto snapshot = engine->snapshot();
                        for (const auto& [kind, count] : snapshot.referenceCounts) {
                            ASSERT_GT(count, 0) << "a kind without leases kept its entry";
                        }
                        engine->isActive(kSystem);
                        break;
                    }
                    case 5: {
                        const auto kinds = kKindSets[random() % 3];
                        controller.update(PresetSessionContext(VeltoPresetKind::alwaysReachable, kinds, false,
                                                               0, random() % 4 == 0),
                                          "session");
                        break;
                    }
                }
            }
        });
    }
    // The controller's session runs alongside from the main thread's start.
    controller.start(PresetSessionContext(VeltoPresetKind::alwaysReachable, {kSystem}, false, 0, false),
                     "session");
    sync.arrive_and_wait();

    // Several threads releasing the same receipts at the same moment give each lease back once.
    std::vector<std::shared_ptr<WakeLeaseReceipt>> shared;
    for (int i = 0; i < 50; ++i) {
        shared.push_back(engine->acquire(kKindSets[i % 3], "shared"));
    }
    std::vector<std::thread> releasers;
    for (int t = 0; t < 3; ++t) {
        releasers.emplace_back([&] {
            for (const auto& receipt : shared) {
                receipt->release();
            }
        });
    }
    for (auto& thread : releasers) {
        thread.join();
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // The engine counts exactly the outstanding receipts (the session's lease included).
    std::map<PowerAssertionKind, std::int64_t> expected;
    for (const auto& mine : kept) {
        for (const auto& receipt : mine) {
            EXPECT_FALSE(receipt->isReleased());
            for (const auto kind : receipt->kinds()) {
                ++expected[kind];
            }
        }
    }
    for (const auto kind : controller.snapshot().activeLeaseKinds) {
        ++expected[kind];
    }
    EXPECT_EQ(engine->snapshot(), WakeLeaseEngineSnapshot{expected});
    for (const auto& [kind, count] : expected) {
        EXPECT_TRUE(engine->isActive(kind));
    }

    // Once everything is given back, every assertion ever made was released exactly once.
    kept.clear();
    controller.stop(PresetSessionExitReason::userStopped);
    EXPECT_EQ(engine->snapshot(), WakeLeaseEngineSnapshot{});
    const auto handles = fake.handles();
    EXPECT_GT(handles.size(), 2u) << "kinds never dropped to zero: the run raced nothing";
    for (const auto& handle : handles) {
        EXPECT_EQ(handle->releaseCalls(), 1);
    }
}

}  // namespace
}  // namespace velto
