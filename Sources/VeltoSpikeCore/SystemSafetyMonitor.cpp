/*
 * Watches system conditions and reports them to a handler. SystemSafetyMonitor keeps its state in
 * a shared Core. start stores the handler, subscribes once to the selected change sources and then
 * refreshes. Each source's callback reads the system state, power source, last network path and
 * clock into a SystemSafetyEvent for the current handler. stop clears the handler and cancels
 * subscriptions outside the locks, and the destructor calls it. SystemSafetyStateMachine
 * separately evaluates each snapshot through SystemSafetyPolicy and pairs the decision with the
 * one before it.
 */
#include "VeltoSpikeCore/SystemSafetyMonitor.hpp"

#include <vector>

#include "VeltoSpikeCore/Linux/PowerSupply.hpp"
#include "VeltoSpikeCore/Linux/SystemFacts.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto {

// Source flags as bits: all's 7 covers processInfo 1, powerSource 2 and network 4.
const SystemSafetyMonitorSources SystemSafetyMonitorSources::processInfo{1};
const SystemSafetyMonitorSources SystemSafetyMonitorSources::powerSource{2};
const SystemSafetyMonitorSources SystemSafetyMonitorSources::network{4};
const SystemSafetyMonitorSources SystemSafetyMonitorSources::all{7};

// Stores the new decision and returns it with the old one; the first ingest, or the first after
// reset, has no previous.
SystemSafetyTransition SystemSafetyStateMachine::ingest(const SystemSafetySnapshot& snapshot,
                                                        std::int64_t batteryFloorPercent) {
    std::lock_guard guard(lock_);
    SystemSafetyDecision current = SystemSafetyPolicy::evaluate(snapshot, batteryFloorPercent);
    // Taking the old value and storing the new one under the same lock keeps two concurrent
    // ingests from returning the same previous decision.
    std::optional<SystemSafetyDecision> previous = std::move(previous_);
    previous_ = current;
    return {std::move(previous), std::move(current)};
}

void SystemSafetyStateMachine::reset() {
    std::lock_guard guard(lock_);
    previous_.reset();
}

SystemSafetyChangeSources SystemSafetyChangeSources::system() {
    SystemSafetyChangeSources sources;
    // Each change source is a factory: given callbacks, it starts watching and returns a
    // subscription that stop later cancels.
    sources.processInfo = [](std::function<void()> lowPowerModeChanged,
                             std::function<void()> thermalStateChanged) {
        platform::ProcessInfoMonitorOptions options;
        options.sysfsRoot = platform::sysfsRoot();
        return platform::startProcessInfoMonitor(std::move(lowPowerModeChanged),
                                                 std::move(thermalStateChanged), std::move(options));
    };
    sources.powerSource = [](std::function<void()> changed) {
        return platform::startPowerSupplyMonitor(std::move(changed));
    };
    sources.networkPathMonitor = NetworkProbe::systemPathMonitor();
    return sources;
}

// The state that the subscriptions' callbacks reach. They hold it weakly, so that a callback that
// runs while the monitor goes away finds nothing and does nothing; a callback that got hold of it
// keeps it alive for the length of its call.
struct SystemSafetyMonitor::Core : std::enable_shared_from_this<Core> {
    SystemStateReader systemStateReader;
    PowerSourceReader powerSourceReader;
    Clock clock;
    SystemSafetyChangeSources changeSources;
    SystemSafetyMonitorSources sources;

    std::mutex lock;  // guards handler, isStarted and latestNetworkPath
    Handler handler;
    bool isStarted = false;
    std::optional<NetworkPathSnapshot> latestNetworkPath;

    // Held while subscribing and while taking the subscriptions away, so that a stop that runs
    // during a start never misses a subscription. Never held while a subscription is cancelled.
    std::mutex subscriptionLock;
    std::unique_ptr<ChangeSubscription> processInfoSubscription;
    std::unique_ptr<ChangeSubscription> networkMonitor;
    std::unique_ptr<ChangeSubscription> powerSourceSubscription;

    // Wraps an action so it runs only while the Core still exists; the wrapper keeps no strong
    // reference between calls.
    template <typename Action>
    std::function<void()> weakly(Action action) {
        return [weak = weak_from_this(), action] {
            if (auto core = weak.lock()) {
                action(*core);
            }
        };
    }

    // Copies the network path and handler under lock, but reads the system, calls the clock and
    // runs the handler with lock released, so slow reads and the handler never hold it.
    void refresh(SystemSafetyObservationReason reason) {
        std::optional<NetworkPathSnapshot> networkPath;
        {
            std::lock_guard guard(lock);
            networkPath = latestNetworkPath;
        }
        SystemStateSnapshot systemState = systemStateReader();
        PowerSourceSnapshot powerSource = powerSourceReader();
        const Date observedAt = clock();
        SystemSafetyEvent event{
            reason, {std::move(systemState), std::move(powerSource), std::move(networkPath), observedAt}};
        Handler current;
        {
            std::lock_guard guard(lock);
            current = handler;
        }
        // After stop the handler is null, so a refresh racing with stop reports nothing.
        if (current) {
            current(event);
        }
    }

    // Called from start with subscriptionLock held; a source is subscribed only if it is selected
    // in sources and changeSources provides it.
    void subscribe() {
        if (sources.contains(SystemSafetyMonitorSources::processInfo) && changeSources.processInfo) {
            processInfoSubscription = changeSources.processInfo(
                weakly([](Core& core) { core.refresh(SystemSafetyObservationReason::lowPowerMode); }),
                weakly([](Core& core) { core.refresh(SystemSafetyObservationReason::thermalState); }));
        }
        if (sources.contains(SystemSafetyMonitorSources::network) && changeSources.networkPathMonitor) {
            networkMonitor =
                changeSources.networkPathMonitor([weak = weak_from_this()](const NetworkPath& path) {
                    auto core = weak.lock();
                    if (!core) {
                        return;
                    }
                    {
                        std::lock_guard guard(core->lock);
                        core->latestNetworkPath = NetworkProbe::snapshot(path);
                    }
                    core->refresh(SystemSafetyObservationReason::networkPath);
                });
        }
        if (sources.contains(SystemSafetyMonitorSources::powerSource) && changeSources.powerSource) {
            powerSourceSubscription = changeSources.powerSource(
                weakly([](Core& core) { core.refresh(SystemSafetyObservationReason::powerSource); }));
        }
    }
};

SystemSafetyMonitor::SystemSafetyMonitor()
    : SystemSafetyMonitor([] { return SystemStateProbe::snapshot(ProcessInfo::shared()); },
                          [] { return PowerSourceProbe::snapshot(); }, [] { return ReferenceClock::now(); },
                          SystemSafetyChangeSources::system(), SystemSafetyMonitorSources::all) {}

// make_shared is needed because the callbacks use weak_from_this, which works only for a Core
// owned by a shared_ptr.
SystemSafetyMonitor::SystemSafetyMonitor(SystemStateReader systemStateReader,
                                         PowerSourceReader powerSourceReader, Clock clock,
                                         SystemSafetyChangeSources changeSources,
                                         SystemSafetyMonitorSources sources)
    : core_(std::make_shared<Core>()) {
    core_->systemStateReader = std::move(systemStateReader);
    core_->powerSourceReader = std::move(powerSourceReader);
    core_->clock = std::move(clock);
    core_->changeSources = std::move(changeSources);
    core_->sources = sources;
}

SystemSafetyMonitor::~SystemSafetyMonitor() {
    stop();
}

SystemSafetyMonitorSources SystemSafetyMonitor::sources() const {
    return core_->sources;
}

void SystemSafetyMonitor::start(Handler handler) {
    {
        // Held across subscribing so a concurrent stop waits and then finds every subscription to
        // cancel.
        std::unique_lock subscribing(core_->subscriptionLock);
        bool alreadyStarted = false;
        {
            std::lock_guard guard(core_->lock);
            core_->handler = std::move(handler);
            // A second start only swaps in the new handler and reports a manual refresh; it does
            // not subscribe again.
            alreadyStarted = core_->isStarted;
            core_->isStarted = true;
        }
        if (!alreadyStarted) {
            core_->subscribe();
        } else {
            // Released before refreshing so the handler never runs with subscriptionLock held.
            subscribing.unlock();
            core_->refresh(SystemSafetyObservationReason::manual);
            return;
        }
    }
    // The first start reports an initial observation once the subscriptions exist.
    core_->refresh(SystemSafetyObservationReason::initial);
}

void SystemSafetyMonitor::refresh(SystemSafetyObservationReason reason) {
    core_->refresh(reason);
}

void SystemSafetyMonitor::stop() {
    std::vector<std::unique_ptr<ChangeSubscription>> subscriptions;
    {
        std::lock_guard subscribing(core_->subscriptionLock);
        {
            std::lock_guard guard(core_->lock);
            // Stopping before start, or twice, returns without touching the subscriptions.
            if (!core_->isStarted) {
                return;
            }
            core_->isStarted = false;
            core_->handler = nullptr;
        }
        // Moving the subscriptions out empties the Core's members, so a later start subscribes
        // afresh.
        subscriptions.push_back(std::move(core_->processInfoSubscription));
        subscriptions.push_back(std::move(core_->networkMonitor));
        subscriptions.push_back(std::move(core_->powerSourceSubscription));
    }
    // Cancelling waits for a callback under way, which may itself be waiting for the locks above.
    for (auto& subscription : subscriptions) {
        if (subscription) {
            subscription->cancel();
        }
    }
}

}  // namespace velto
