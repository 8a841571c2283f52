/*
 * Tests the two fixed configurations of VeltoPrivilegedService, both derived from
 * build::hostBundleIdentifier, and the lookups of a configuration by Mach service name or by host
 * bundle identifier, which must match exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {
namespace {

using Service = VeltoPrivilegedService;

TEST(VeltoPrivilegedService, IdentitiesFollowFromTheBuildSetting) {
    const std::string host = build::hostBundleIdentifier;
    // The Mach service name is the host identifier plus ".power-helper", and the plist name is
    // that plus ".plist"; development inserts ".dev" after the host identifier in all three.
    const VeltoPrivilegedServiceConfiguration production{host, host + ".power-helper",
                                                         host + ".power-helper.plist"};
    const VeltoPrivilegedServiceConfiguration development{host + ".dev", host + ".dev.power-helper",
                                                          host + ".dev.power-helper.plist"};
    EXPECT_EQ(Service::production(), production);
    EXPECT_EQ(Service::development(), development);
    // Production comes first in the list.
    EXPECT_EQ(Service::allConfigurations(), (std::vector{production, development}));
    EXPECT_NE(production, development);
}

TEST(VeltoPrivilegedService, LookupsMatchExactly) {
    const auto& production = Service::production();
    const auto& development = Service::development();
    EXPECT_EQ(Service::configurationForMachServiceName(production.machServiceName), production);
    EXPECT_EQ(Service::configurationForMachServiceName(development.machServiceName), development);
    EXPECT_EQ(Service::configurationForHostBundleIdentifier(production.hostBundleIdentifier), production);
    EXPECT_EQ(Service::configurationForHostBundleIdentifier(development.hostBundleIdentifier), development);

    // An uppercase copy shows that the lookup is case-sensitive.
    std::string upper = production.machServiceName;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // None of these may match: absent, empty, uppercase, a trailing space, or production's other
    // fields, because the lookup compares only the Mach service name.
    for (const std::optional<std::string>& absent :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional(upper),
          std::optional(production.machServiceName + " "), std::optional(production.hostBundleIdentifier),
          std::optional(production.daemonPlistName)}) {
        EXPECT_EQ(Service::configurationForMachServiceName(absent), std::nullopt)
            << absent.value_or("<absent>");
    }
    EXPECT_EQ(Service::configurationForHostBundleIdentifier(std::nullopt), std::nullopt);
    // The host lookup likewise rejects a Mach service name.
    EXPECT_EQ(Service::configurationForHostBundleIdentifier(production.machServiceName), std::nullopt);
}

}  // namespace
}  // namespace velto
