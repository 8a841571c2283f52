/*
 * Exercises SystemSafetyMonitor with counting fake readers and with FakeChangeSources, whose
 * stored callbacks the tests fire by hand, and records every delivered SystemSafetyEvent in a
 * Recorder. The fixture's clock returns 1, 2, 3… seconds on successive calls, so an event's
 * observedAt tells how many observations came before it. The fixture tests cover the synchronous
 * initial event, the reason each source carries, stop and restart, subscribing only chosen sources
 * and a refused subscription. The threaded tests use busySources, whose EventThread announces
 * changes nonstop, to stop or destroy the monitor while deliveries are in flight, including from
 * inside the handler. The last test runs the default monitor on the real machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/Linux/EventThread.hpp"
#include "VeltoSpikeCore/SystemSafetyMonitor.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using R = SystemSafetyObservationReason;

// Change sources that the test fires by hand. The callbacks stay callable after a cancel, so that
// the test can play a late delivery.
class FakeChangeSources {
  public:
    // Every Subscription shares one cancels counter owned by FakeChangeSources, so a test can
    // count cancels across all sources at once.
    struct Subscription : ChangeSubscription {
        explicit Subscription(std::atomic<int>& cancels) : cancels(cancels) {}
        void cancel() override {
            // exchange returns the previous flag, so a second cancel of the same subscription
            // leaves the counter unchanged.
            if (!cancelled.exchange(true)) {
                ++cancels;
            }
        }
        std::atomic<int>& cancels;
        std::atomic<bool> cancelled{false};
    };

    // Each factory records that it was started and stores the callbacks under the lock. The
    // lambdas capture this, so the fakes must outlive every monitor built from these sources.
    SystemSafetyChangeSources sources() {
        SystemSafetyChangeSources result;
        result.processInfo = [this](std::function<void()> lowPowerMode, std::function<void()> thermal) {
            std::lock_guard guard(lock);
            ++processInfoStarts;
            lowPowerModeCallback = std::move(lowPowerMode);
            thermalCallback = std::move(thermal);
            return std::make_unique<Subscription>(cancels);
        };
        // The explicit return type lets this lambda return both nullptr and a Subscription. When
        // refused, the start is still counted but no callback is stored, so firePowerSource then
        // does nothing.
        result.powerSource = [this](std::function<void()> changed) -> std::unique_ptr<ChangeSubscription> {
            std::lock_guard guard(lock);
            ++powerSourceStarts;
            if (refusePowerSource) {
                return nullptr;
            }
            powerSourceCallback = std::move(changed);
            return std::make_unique<Subscription>(cancels);
        };
        result.networkPathMonitor = [this](std::function<void(const NetworkPath&)> handler) {
            std::lock_guard guard(lock);
            ++networkStarts;
            pathCallback = std::move(handler);
            return std::make_unique<Subscription>(cancels);
        };
        return result;
    }

    void fireLowPowerMode() { call(lowPowerModeCallback); }
    void fireThermalState() { call(thermalCallback); }
    void firePowerSource() { call(powerSourceCallback); }
    // Copies the callback under the lock and invokes it outside. The factories take this same
    // lock, so invoking under it would block any call that re-enters them, and concurrent firers
    // would be serialised.
    void firePath(const NetworkPath& path) {
        std::function<void(const NetworkPath&)> callback;
        {
            std::lock_guard guard(lock);
            callback = pathCallback;
        }
        if (callback) {
            callback(path);
        }
    }

    std::mutex lock;
    std::function<void()> lowPowerModeCallback, thermalCallback, powerSourceCallback;
    std::function<void(const NetworkPath&)> pathCallback;
    // Plain ints written under the lock by the factories; tests read them on the thread that
    // called start, after it returns.
    int processInfoStarts = 0, powerSourceStarts = 0, networkStarts = 0;
    std::atomic<int> cancels{0};
    // Must be set before the monitor starts, because the powerSource factory reads it only when it
    // is called.
    bool refusePowerSource = false;

  private:
    // An empty callback, from a source that was never subscribed or was refused, makes firing a
    // no-op.
    void call(const std::function<void()>& stored) {
        std::function<void()> callback;
        {
            std::lock_guard guard(lock);
            callback = stored;
        }
        if (callback) {
            callback();
        }
    }
};

// Collects the events that reach one handler.
struct Recorder {
    std::mutex lock;
    std::vector<SystemSafetyEvent> events;

    // The returned handler captures this, so the Recorder must outlive every delivery to it.
    SystemSafetyMonitor::Handler handler() {
        return [this](const SystemSafetyEvent& event) {
            std::lock_guard guard(lock);
            events.push_back(event);
        };
    }
    std::vector<R> reasons() {
        std::lock_guard guard(lock);
        std::vector<R> result;
        for (const auto& event : events) {
            result.push_back(event.reason);
        }
        return result;
    }
    // Precondition: at least one event was recorded, since back() on an empty vector is undefined.
    SystemSafetyEvent last() {
        std::lock_guard guard(lock);
        return events.back();
    }
};

NetworkPath wifiPath() {
    NetworkPath path;
    path.status = NetworkPath::Status::satisfied;
    path.supportsIPv4 = true;
    path.supportsDNS = true;
    // The duplicate entry is deliberate: EachChangeSourceCarriesItsReason expects it to come
    // through as the single string "wifi:wlan0".
    path.availableInterfaces = {{NetworkInterfaceType::wifi, "wlan0"}, {NetworkInterfaceType::wifi, "wlan0"}};
    return path;
}

class SystemSafetyMonitorFixture : public ::testing::Test {
  protected:
    std::unique_ptr<SystemSafetyMonitor> makeMonitor(
        SystemSafetyMonitorSources sources = SystemSafetyMonitorSources::all) {
        // The three readers supply system state, power source and time. The first two count their
        // calls so a test can tell whether an observation was taken even when nothing was
        // delivered.
        return std::make_unique<SystemSafetyMonitor>(
            [this] {
                ++systemStateReads;
                return systemState;
            },
            [this] {
                ++powerSourceReads;
                return powerSource;
            },
            [this] { return ReferenceClock::fromReferenceSeconds(static_cast<double>(++ticks)); },
            fakes.sources(), sources);
    }

    FakeChangeSources fakes;
    // Thermal state fair, so the initial decision carries thermalFair.
    SystemStateSnapshot systemState{false, ThermalStateLabel::fair, "Fake OS", 4, 4, 1u << 30};
    // Battery at 55 of 100, above the floor of 20 that the tests pass, so no battery condition is
    // raised.
    PowerSourceSnapshot powerSource =
        PowerSourceSnapshotBuilder::build(std::string("Battery Power"), 55, 100, false);
    std::atomic<int> systemStateReads{0}, powerSourceReads{0}, ticks{0};
};

TEST_F(SystemSafetyMonitorFixture, StartSubscribesOnceAndDeliversInitialBeforeReturning) {
    auto monitor = makeMonitor();
    Recorder first;
    monitor->start(first.handler());
    // start has already delivered the initial event by the time it returns, with no waiting.
    ASSERT_EQ(first.reasons(), std::vector<R>{R::initial});
    const auto initial = first.last();
    EXPECT_EQ(initial.snapshot.systemState, systemState);
    EXPECT_EQ(initial.snapshot.powerSource, powerSource);
    // No path report has fired yet, so the path is absent and the policy reports networkUnknown
    // beside thermalFair.
    EXPECT_EQ(initial.snapshot.networkPath, std::nullopt);
    // One second means this was the first clock read.
    EXPECT_EQ(initial.snapshot.observedAt, ReferenceClock::fromReferenceSeconds(1));
    EXPECT_EQ(SystemSafetyPolicy::evaluate(initial.snapshot, 20).conditions,
              (std::vector<SystemSafetyCondition>{SystemSafetyCondition::networkUnknown,
                                                  SystemSafetyCondition::thermalFair}));
    EXPECT_EQ(fakes.processInfoStarts, 1);
    EXPECT_EQ(fakes.powerSourceStarts, 1);
    EXPECT_EQ(fakes.networkStarts, 1);

    // A second start swaps the handler and observes once more, without subscribing again.
    Recorder second;
    monitor->start(second.handler());
    EXPECT_EQ(first.reasons(), std::vector<R>{R::initial});
    EXPECT_EQ(second.reasons(), std::vector<R>{R::manual});
    // Still three starts in total and no cancels: the second start reused the existing
    // subscriptions, and the first recorder received nothing more.
    EXPECT_EQ(fakes.processInfoStarts + fakes.powerSourceStarts + fakes.networkStarts, 3);
    EXPECT_EQ(fakes.cancels.load(), 0);
}

TEST_F(SystemSafetyMonitorFixture, EachChangeSourceCarriesItsReason) {
    auto monitor = makeMonitor();
    Recorder recorder;
    monitor->start(recorder.handler());
    fakes.fireLowPowerMode();
    fakes.fireThermalState();
    fakes.firePath(wifiPath());
    const auto pathEvent = recorder.last();
    fakes.firePowerSource();
    monitor->refresh(R::manual);
    // Each fired source yields exactly one event with its own reason, in firing order.
    EXPECT_EQ(recorder.reasons(), (std::vector<R>{R::initial, R::lowPowerMode, R::thermalState,
                                                  R::networkPath, R::powerSource, R::manual}));

    // Only the two supported flags set in wifiPath arrive as true, and the two wlan0 entries
    // collapse to one type:name string.
    const NetworkPathSnapshot converted{
        NetworkPathStatus::satisfied, false, false, true, false, true, {"wifi:wlan0"}};
    EXPECT_EQ(pathEvent.snapshot.networkPath, converted);
    EXPECT_EQ(recorder.last().snapshot.networkPath, converted);  // later events carry the last path
    // Six observations were taken (initial, low power, thermal, path, power source, manual), so
    // the clock has ticked six times.
    EXPECT_EQ(recorder.last().snapshot.observedAt, ReferenceClock::fromReferenceSeconds(6));
}

TEST_F(SystemSafetyMonitorFixture, StopEndsDeliveriesAndIsIdempotent) {
    auto monitor = makeMonitor();
    Recorder recorder;
    monitor->stop();  // not started: nothing happens
    monitor->start(recorder.handler());
    monitor->stop();
    // stop cancels all three subscriptions; the repeated stop adds none.
    EXPECT_EQ(fakes.cancels.load(), 3);
    monitor->stop();
    EXPECT_EQ(fakes.cancels.load(), 3);

    // Late deliveries from the sources, and a refresh by hand, reach nobody.
    const int readsBefore = systemStateReads.load();
    fakes.fireLowPowerMode();
    fakes.fireThermalState();
    fakes.firePowerSource();
    fakes.firePath(wifiPath());
    monitor->refresh(R::manual);
    EXPECT_EQ(recorder.reasons(), std::vector<R>{R::initial});
    // After stop, the stored callbacks and refresh still read state, but no event reaches the old
    // handler.
    EXPECT_GT(systemStateReads.load(), readsBefore);  // the readings are taken and dropped

    // Callbacks that outlive their monitor do nothing at all.
    monitor.reset();
    const int readsAfter = systemStateReads.load();
    fakes.firePowerSource();
    fakes.firePath(wifiPath());
    // Once the monitor is destroyed, firing its leftover callbacks takes no reading at all, so
    // they must not touch the freed monitor.
    EXPECT_EQ(systemStateReads.load(), readsAfter);
}

TEST_F(SystemSafetyMonitorFixture, RestartSubscribesAfreshAndKeepsTheLastPath) {
    auto monitor = makeMonitor();
    Recorder recorder;
    monitor->start(recorder.handler());
    fakes.firePath(wifiPath());
    monitor->stop();
    monitor->start(recorder.handler());
    EXPECT_EQ(fakes.networkStarts, 2);
    EXPECT_EQ(fakes.processInfoStarts, 2);
    // After a stop, start subscribes again and delivers initial, not the manual reason that a
    // second start without a stop gives.
    EXPECT_EQ(recorder.reasons(), (std::vector<R>{R::initial, R::networkPath, R::initial}));
    ASSERT_TRUE(recorder.last().snapshot.networkPath.has_value());
    // The last path report survives the stop and is carried by the restart's initial event.
    EXPECT_EQ(recorder.last().snapshot.networkPath->interfaces, std::vector<std::string>{"wifi:wlan0"});
}

TEST_F(SystemSafetyMonitorFixture, OnlyTheChosenSourcesAreSubscribed) {
    auto monitor = makeMonitor(SystemSafetyMonitorSources::powerSource);
    Recorder recorder;
    monitor->start(recorder.handler());
    fakes.firePowerSource();
    // Unselected sources are never started, so their factories are not even called.
    EXPECT_EQ(fakes.processInfoStarts, 0);
    EXPECT_EQ(fakes.networkStarts, 0);
    EXPECT_EQ(fakes.powerSourceStarts, 1);
    EXPECT_EQ(recorder.reasons(), (std::vector<R>{R::initial, R::powerSource}));
    EXPECT_EQ(recorder.last().snapshot.networkPath, std::nullopt);

    const SystemSafetyMonitorSources both{SystemSafetyMonitorSources::processInfo,
                                          SystemSafetyMonitorSources::network};
    // 5 is the raw bit pattern of the two flags together. Adding powerSource gives all, and
    // removing both from all leaves powerSource, so the three flags make up all between them.
    EXPECT_EQ(both.rawValue, 5);
    EXPECT_TRUE(SystemSafetyMonitorSources::all.contains(both));
    EXPECT_FALSE(both.contains(SystemSafetyMonitorSources::powerSource));
    EXPECT_EQ(both.unionWith(SystemSafetyMonitorSources::powerSource), SystemSafetyMonitorSources::all);
    EXPECT_EQ(SystemSafetyMonitorSources::all.subtracting(both), SystemSafetyMonitorSources::powerSource);
}

TEST_F(SystemSafetyMonitorFixture, RefusedPowerSourceSubscriptionStillStarts) {
    fakes.refusePowerSource = true;
    auto monitor = makeMonitor();
    Recorder recorder;
    monitor->start(recorder.handler());
    EXPECT_EQ(recorder.reasons(), std::vector<R>{R::initial});
    monitor->stop();
    // A null subscription is tolerated: only the process info and network subscriptions exist to
    // cancel, giving 2.
    EXPECT_EQ(fakes.cancels.load(), 2);
}

// A change source whose thread announces changes back to back until it is cancelled.
SystemSafetyChangeSources busySources() {
    SystemSafetyChangeSources sources;
    sources.powerSource = [](std::function<void()> changed) -> std::unique_ptr<ChangeSubscription> {
        // The EventThread itself is returned as the subscription. Its loop calls changed back to
        // back until the thread's stopping flag is set.
        auto thread = std::make_unique<platform::EventThread>();
        thread->start([changed](const std::atomic<bool>& stopping, int) {
            while (!stopping.load()) {
                changed();
            }
        });
        return thread;
    };
    return sources;
}

TEST(SystemSafetyMonitorThreads, StoppingOrDestroyingWhileAThreadDeliversIsSafe) {
    // Twenty rounds, alternating an explicit stop before destruction with destruction alone, to
    // vary the interleaving.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> delivered{0};
        std::atomic<bool> destroyed{false};
        std::atomic<bool> lateDelivery{false};
        auto monitor = std::make_unique<SystemSafetyMonitor>(
            [] { return SystemStateSnapshot{}; }, [] { return PowerSourceSnapshot::unavailable; },
            [] { return ReferenceClock::now(); }, busySources(), SystemSafetyMonitorSources::powerSource);
        monitor->start([&](const SystemSafetyEvent&) {
            if (destroyed.load()) {
                lateDelivery = true;
            }
            ++delivered;
            // The sleep keeps each delivery in flight long enough for teardown to overlap it.
            std::this_thread::sleep_for(50us);
        });
        ASSERT_TRUE(testing::waitUntil([&] { return delivered.load() > 5; }));
        if (round % 2 == 0) {
            monitor->stop();
        }
        // destroyed is set only after reset returns, so any delivery seen afterwards means
        // destruction did not wait for, or block, deliveries.
        monitor.reset();
        destroyed = true;
        // Gives a stray delivery time to show up before the check.
        std::this_thread::sleep_for(2ms);
        EXPECT_FALSE(lateDelivery.load());
    }
}

TEST(SystemSafetyMonitorThreads, HandlerMayStopOrDestroyItsOwnMonitor) {
    // Stop from inside a delivery on the source's own thread.
    {
        std::atomic<int> delivered{0};
        SystemSafetyMonitor monitor(
            [] { return SystemStateSnapshot{}; }, [] { return PowerSourceSnapshot::unavailable; },
            [] { return ReferenceClock::now(); }, busySources(), SystemSafetyMonitorSources::powerSource);
        monitor.start([&](const SystemSafetyEvent& event) {
            // The initial event, delivered on the calling thread, is skipped; only the source
            // thread's deliveries stop the monitor.
            if (event.reason == R::powerSource) {
                ++delivered;
                monitor.stop();
            }
        });
        ASSERT_TRUE(testing::waitUntil([&] { return delivered.load() >= 1; }));
        std::this_thread::sleep_for(20ms);
        // Exactly one delivery: stop, called on the delivering thread itself, returned without
        // deadlocking and no further change arrived.
        EXPECT_EQ(delivered.load(), 1);
    }
    // Destroy from inside a delivery.
    {
        std::atomic<int> delivered{0};
        std::mutex lock;
        auto monitor = std::make_unique<SystemSafetyMonitor>(
            [] { return SystemStateSnapshot{}; }, [] { return PowerSourceSnapshot::unavailable; },
            [] { return ReferenceClock::now(); }, busySources(), SystemSafetyMonitorSources::powerSource);
        SystemSafetyMonitor* raw = monitor.get();
        // Ownership sits in owned, guarded by lock, so the handler on the source thread can take
        // it and destroy the monitor there.
        std::unique_ptr<SystemSafetyMonitor> owned;
        {
            std::lock_guard guard(lock);
            owned = std::move(monitor);
        }
        std::atomic<bool> startReturned{false};
        raw->start([&](const SystemSafetyEvent& event) {
            // Skips the initial event and any change that races ahead of start's return, so the
            // monitor is never destroyed while start is still running.
            if (event.reason != R::powerSource || !startReturned.load()) {
                return;
            }
            std::unique_ptr<SystemSafetyMonitor> dying;
            {
                std::lock_guard guard(lock);
                dying = std::move(owned);
            }
            // Later deliveries find owned already moved out, so the monitor is destroyed once.
            if (dying) {
                ++delivered;
                dying.reset();
            }
        });
        startReturned = true;
        ASSERT_TRUE(testing::waitUntil([&] { return delivered.load() == 1; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(delivered.load(), 1);
    }
}

TEST(SystemSafetyMonitorThreads, ConcurrentRefreshesReachTheHandlerConcurrently) {
    FakeChangeSources fakes;
    SystemSafetyMonitor monitor(
        [] { return SystemStateSnapshot{}; }, [] { return PowerSourceSnapshot::unavailable; },
        [] { return ReferenceClock::now(); }, fakes.sources(), SystemSafetyMonitorSources::all);
    Recorder recorder;
    monitor.start(recorder.handler());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Four threads each fire a path report and a manual refresh fifty times while another
        // thread restarts the monitor. The Recorder's lock is what makes the overlapping handler
        // calls safe.
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) {
                fakes.firePath(wifiPath());
                monitor.refresh(R::manual);
            }
        });
    }
    std::thread restarter([&] {
        for (int n = 0; n < 20; ++n) {
            monitor.stop();
            monitor.start(recorder.handler());
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    restarter.join();
    // The first start plus twenty restarts each deliver an initial event synchronously, so at
    // least 21 events arrive whatever the refreshes do.
    EXPECT_GT(recorder.reasons().size(), 20u);
}

TEST(SystemSafetyMonitorMachine, DefaultMonitorDeliversInitialThenTheFirstPathReport) {
    // The machine's own readers and change sources, all of them.
    SystemSafetyMonitor monitor;
    EXPECT_EQ(monitor.sources(), SystemSafetyMonitorSources::all);
    Recorder recorder;
    monitor.start(recorder.handler());
    // The first path report may come before, during or after the initial event, which start delivers.
    const auto atReturn = recorder.reasons();
    // Exactly one initial event is present when start returns, whatever path reports came around
    // it.
    EXPECT_EQ(std::count(atReturn.begin(), atReturn.end(), R::initial), 1);
    ASSERT_TRUE(testing::waitUntil([&] {
        const auto reasons = recorder.reasons();
        return std::find(reasons.begin(), reasons.end(), R::networkPath) != reasons.end();
    }));
    {
        // Locks the recorder directly so the events can be examined in place.
        std::lock_guard guard(recorder.lock);
        for (const auto& event : recorder.events) {
            EXPECT_GE(event.snapshot.systemState.processorCount, 1);
            if (event.reason == R::networkPath) {
                EXPECT_TRUE(event.snapshot.networkPath.has_value());
            }
        }
    }
    monitor.stop();
    const auto delivered = recorder.reasons().size();
    monitor.refresh(R::manual);
    // After stop, a manual refresh delivers nothing.
    EXPECT_EQ(recorder.reasons().size(), delivered);
}

}  // namespace
}  // namespace velto
