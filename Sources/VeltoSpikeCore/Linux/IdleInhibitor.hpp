#pragma once

#include <cstdint>
#include <string>

#include "VeltoSpikeCore/PowerAssertion.hpp"

// The operating system's idle inhibitors, behind two calls with process-wide identifiers:
//  - systemIdleSleep: systemd-logind's org.freedesktop.login1.Manager.Inhibit on the system bus
//    (what "idle", who "Velto", why = the name, mode "block"); the returned descriptor is the held
//    inhibitor and closing it releases it.
//  - displayIdleSleep: org.freedesktop.ScreenSaver.Inhibit(application "Velto", reason = the name) on
//    the session bus; the returned cookie is the held inhibitor, UnInhibit(cookie) on the same
//    connection releases it (servers also drop it when that connection goes away).
// Bus addresses come from DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS (or their defaults).
// Both calls return 0 on success, else the negative errno of the failed step.
namespace velto::idle_inhibitor {

std::int32_t create(PowerAssertionKind kind, const std::string& name, std::uint32_t& identifier);
std::int32_t release(std::uint32_t identifier);

}  // namespace velto::idle_inhibitor
