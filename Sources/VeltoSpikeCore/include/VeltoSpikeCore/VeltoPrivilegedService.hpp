#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto {

// One installation of the privileged helper: the application it serves, the service name it
// listens under, and the name of its service definition.
struct VeltoPrivilegedServiceConfiguration {
    std::string hostBundleIdentifier;
    std::string machServiceName;
    std::string daemonPlistName;

    bool operator==(const VeltoPrivilegedServiceConfiguration&) const = default;
};

// The two known installations, fixed at build time, and the lookups over them.
struct VeltoPrivilegedService {
    static const VeltoPrivilegedServiceConfiguration& production();
    static const VeltoPrivilegedServiceConfiguration& development();
    // [production, development]
    static const std::vector<VeltoPrivilegedServiceConfiguration>& allConfigurations();

    // The first configuration whose name equals the input exactly (letter case significant).
    static std::optional<VeltoPrivilegedServiceConfiguration> configurationForMachServiceName(
        const std::optional<std::string>& name);
    static std::optional<VeltoPrivilegedServiceConfiguration> configurationForHostBundleIdentifier(
        const std::optional<std::string>& identifier);

    // The configuration for a host bundle identifier: the service name and plist name follow from it.
    static VeltoPrivilegedServiceConfiguration makeConfiguration(const std::string& hostBundleIdentifier);
};

}  // namespace velto
