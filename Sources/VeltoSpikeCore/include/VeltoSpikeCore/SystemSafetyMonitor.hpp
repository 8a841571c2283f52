#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "VeltoSpikeCore/ChangeSubscription.hpp"
#include "VeltoSpikeCore/NetworkProbe.hpp"
#include "VeltoSpikeCore/SystemSafetyPolicy.hpp"

namespace velto {

enum class SystemSafetyObservationReason {
    initial,
    manual,
    lowPowerMode,
    thermalState,
    powerSource,
    networkPath
};
constexpr std::array<std::pair<SystemSafetyObservationReason, std::string_view>, 6> rawValueTable(
    SystemSafetyObservationReason) {
    return {{{SystemSafetyObservationReason::initial, "initial"},
             {SystemSafetyObservationReason::manual, "manual"},
             {SystemSafetyObservationReason::lowPowerMode, "lowPowerMode"},
             {SystemSafetyObservationReason::thermalState, "thermalState"},
             {SystemSafetyObservationReason::powerSource, "powerSource"},
             {SystemSafetyObservationReason::networkPath, "networkPath"}}};
}

struct SystemSafetyEvent {
    SystemSafetyObservationReason reason = SystemSafetyObservationReason::manual;
    SystemSafetySnapshot snapshot;

    bool operator==(const SystemSafetyEvent&) const = default;
};

struct SystemSafetyTransition {
    std::optional<SystemSafetyDecision> previous;  // absent for the first decision since creation or reset
    SystemSafetyDecision current;

    // True when there was no previous decision or it differs from the current one in any field.
    bool didChange() const { return !previous || *previous != current; }
    bool operator==(const SystemSafetyTransition&) const = default;
};

// Which change sources a monitor subscribes to.
struct SystemSafetyMonitorSources {
    std::int64_t rawValue = 0;

    static const SystemSafetyMonitorSources processInfo;  // 1: Low Power Mode and thermal state
    static const SystemSafetyMonitorSources powerSource;  // 2: power-source changes
    static const SystemSafetyMonitorSources network;      // 4: a network path monitor
    static const SystemSafetyMonitorSources all;          // 7

    constexpr SystemSafetyMonitorSources() = default;
    constexpr explicit SystemSafetyMonitorSources(std::int64_t raw) : rawValue(raw) {}
    SystemSafetyMonitorSources(std::initializer_list<SystemSafetyMonitorSources> members) {
        for (const auto& member : members) {
            rawValue |= member.rawValue;
        }
    }

    bool contains(SystemSafetyMonitorSources member) const {
        return (rawValue & member.rawValue) == member.rawValue;
    }
    bool isEmpty() const { return rawValue == 0; }
    SystemSafetyMonitorSources unionWith(SystemSafetyMonitorSources other) const {
        return SystemSafetyMonitorSources(rawValue | other.rawValue);
    }
    SystemSafetyMonitorSources intersection(SystemSafetyMonitorSources other) const {
        return SystemSafetyMonitorSources(rawValue & other.rawValue);
    }
    SystemSafetyMonitorSources subtracting(SystemSafetyMonitorSources other) const {
        return SystemSafetyMonitorSources(rawValue & ~other.rawValue);
    }
    bool operator==(const SystemSafetyMonitorSources&) const = default;
};

// Remembers the last decision and tells whether each new one differs.
class SystemSafetyStateMachine {
  public:
    SystemSafetyStateMachine() = default;

    SystemSafetyTransition ingest(const SystemSafetySnapshot& snapshot, std::int64_t batteryFloorPercent);
    void reset();

  private:
    std::mutex lock_;
    std::optional<SystemSafetyDecision> previous_;
};

// The platform's change announcements that a monitor subscribes to. Each function starts one
// subscription whose callbacks run on a thread of the subscription (see ChangeSubscription); a
// function may return null when the platform refuses, and the monitor then goes on without it.
struct SystemSafetyChangeSources {
    // Low Power Mode and thermal state changes.
    std::function<std::unique_ptr<ChangeSubscription>(std::function<void()> lowPowerModeChanged,
                                                      std::function<void()> thermalStateChanged)>
        processInfo;
    // Power-source changes.
    std::function<std::unique_ptr<ChangeSubscription>(std::function<void()> powerSourcesChanged)> powerSource;
    // A path monitor over all interfaces.
    NetworkPathMonitorFactory networkPathMonitor;

    // The machine's own: power-profiles-daemon, the platform profile and the thermal zones; udev's
    // power_supply events; rtnetlink.
    static SystemSafetyChangeSources system();
};

// Watches Low Power Mode, the thermal state, the power source and the network path, and on each
// change, and once at start, hands a fresh snapshot with the reason to the handler. The handler may
// be called from any thread and concurrently. Destroying the monitor stops it; once stop() has
// returned no event is delivered any more, except by a refresh that had already taken the handler
// (and, when stop runs inside the handler, the delivery that is running it).
class SystemSafetyMonitor {
  public:
    using SystemStateReader = std::function<SystemStateSnapshot()>;
    using PowerSourceReader = std::function<PowerSourceSnapshot()>;
    using Clock = std::function<Date()>;
    using Handler = std::function<void(const SystemSafetyEvent&)>;

    // The machine's readers and change sources, all sources.
    SystemSafetyMonitor();
    SystemSafetyMonitor(SystemStateReader systemStateReader, PowerSourceReader powerSourceReader, Clock clock,
                        SystemSafetyChangeSources changeSources, SystemSafetyMonitorSources sources);
    ~SystemSafetyMonitor();
    SystemSafetyMonitor(const SystemSafetyMonitor&) = delete;
    SystemSafetyMonitor& operator=(const SystemSafetyMonitor&) = delete;

    // Starts (subscribes, then delivers `initial` before returning), or, on a running monitor,
    // replaces the handler and delivers `manual`.
    void start(Handler handler);
    // Takes one observation and delivers it to the handler, if there is one.
    void refresh(SystemSafetyObservationReason reason);
    // Ends every subscription and drops the handler; idempotent.
    void stop();

    SystemSafetyMonitorSources sources() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace velto
