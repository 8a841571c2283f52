/*
 * Derives the names used for the privileged helper from a host bundle identifier. It offers the
 * two fixed configurations, production and development, plus lookups over them. Each configuration
 * is built once, on first use, and returned by reference.
 */
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

#include "VeltoSpikeCore/BuildConfig.hpp"

namespace velto {

VeltoPrivilegedServiceConfiguration VeltoPrivilegedService::makeConfiguration(const std::string& hostBundleIdentifier) {
    // For a host identifier x.y, the service name is x.y.power-helper and the third field is
    // x.y.power-helper.plist.
    const std::string machServiceName = hostBundleIdentifier + ".power-helper";
    return {hostBundleIdentifier, machServiceName, machServiceName + ".plist"};
}

const VeltoPrivilegedServiceConfiguration& VeltoPrivilegedService::production() {
    static const auto value = makeConfiguration(build::hostBundleIdentifier);
    return value;
}

const VeltoPrivilegedServiceConfiguration& VeltoPrivilegedService::development() {
    // Development appends .dev to the identifier before the names are derived, so its service name
    // never equals production's.
    static const auto value = makeConfiguration(std::string(build::hostBundleIdentifier) + ".dev");
    return value;
}

const std::vector<VeltoPrivilegedServiceConfiguration>& VeltoPrivilegedService::allConfigurations() {
    // Production comes first, so a search that could match both returns production.
    static const std::vector<VeltoPrivilegedServiceConfiguration> value{production(), development()};
    return value;
}

std::optional<VeltoPrivilegedServiceConfiguration> VeltoPrivilegedService::configurationForMachServiceName(
    const std::optional<std::string>& name) {
    // An absent name, or one that matches neither configuration, yields nullopt.
    if (!name) {
        return std::nullopt;
    }
    for (const auto& configuration : allConfigurations()) {
        if (configuration.machServiceName == *name) {
            return configuration;
        }
    }
    return std::nullopt;
}

std::optional<VeltoPrivilegedServiceConfiguration> VeltoPrivilegedService::configurationForHostBundleIdentifier(
    const std::optional<std::string>& identifier) {
    // Works the same way, keyed by host identifier: x.y.dev finds the development configuration
    // when x.y is the build identifier.
    if (!identifier) {
        return std::nullopt;
    }
    for (const auto& configuration : allConfigurations()) {
        if (configuration.hostBundleIdentifier == *identifier) {
            return configuration;
        }
    }
    return std::nullopt;
}

}  // namespace velto
