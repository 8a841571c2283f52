#pragma once

#include <optional>
#include <string>

// What the tool changes besides its own state file.
namespace velto::pmset {

// A systemd host: /run/systemd/system exists.
bool isSystemdHost();

// Runtime-masks (true) or unmasks (false) every sleep target with systemctl. Returns the failure's
// text, or nullopt when systemctl succeeded.
std::optional<std::string> maskSleepTargets(bool mask);

// Sets power-profiles-daemon's active profile to "power-saver" (true) or "balanced" (false) when the
// daemon runs. Best effort: every failure is ignored.
void applyPowerProfile(bool lowPower);

// Turns the displays of the X display off now: DPMS off, or the screen saver on a server without
// DPMS. Returns the failure's text, or nullopt.
std::optional<std::string> putDisplaysToSleep();

}  // namespace velto::pmset
