// velto-codesign as a process: a throwaway team key, a signature, its check and its display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

// Runs the velto-codesign executable with the given arguments and a 30-second limit; the single
// test drives its keygen, sign, verify and display commands in turn on a copy of /bin/true. A team
// key is made and used to sign, the signature is checked against a trust directory holding that
// key and shown, then the file is tampered with, re-signed ad hoc, and a team signing without a
// key is refused.
ProcessOutcome codesign(const std::vector<std::string>& arguments) {
    ProcessLaunchRequest request;
    request.executable = VELTO_CODESIGN_EXECUTABLE;
    request.arguments = arguments;
    request.timeout = std::chrono::seconds(30);
    return ProcessLauncher::run(request);
}

TEST(VeltoCodesignToolTests, MakesKeysSignsVerifiesAndDisplays) {
    const testing::TemporaryDirectory directory;
    const std::string keys = directory / "keys";
    const std::string program = directory / "program";
    // A copy of /bin/true gives a real executable that can be altered without touching the system
    // file.
    std::filesystem::copy_file("/bin/true", program);

    ASSERT_EQ(codesign({"keygen", "--team", "TEAM1", "--output-directory", keys}).exitStatus, 0);
    // The private key must be readable and writable by its owner only, mode 0600.
    EXPECT_EQ(std::filesystem::status(keys + "/TEAM1.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(codesign({"keygen", "--team", "TEAM1", "--output-directory", keys}).exitStatus, 0)
        << "an existing key is never overwritten";

    ASSERT_EQ(codesign({"sign", "--identifier", "io.velto.Velto", "--team", "TEAM1", "--key",
                        keys + "/TEAM1.key", program})
                  .exitStatus,
              0);
    EXPECT_EQ(codesign({"verify", "--trust-directory", keys, program}).standardOutput, program + ": valid\n");
    // A trust directory without the team's key makes the same signature untrusted.
    EXPECT_EQ(codesign({"verify", "--trust-directory", directory / "nowhere", program}).standardError,
              program + ": invalid: the team TEAM1 is not trusted\n");
    const auto shown = codesign({"display", program}).standardOutput;
    EXPECT_NE(shown.find("Identifier=io.velto.Velto\n"), std::string::npos);
    EXPECT_NE(shown.find("TeamIdentifier=TEAM1\n"), std::string::npos);

    // Appending one byte after signing must break verification.
    std::ofstream(program, std::ios::app) << 'x';
    const auto tampered = codesign({"verify", "--trust-directory", keys, program});
    EXPECT_NE(tampered.exitStatus, 0);
    EXPECT_EQ(tampered.standardError, program + ": invalid: the executable does not match its signature\n");

    // Ad hoc signing needs no team or key and leaves the team identifier unset.
    ASSERT_EQ(codesign({"sign", "--identifier", "io.velto.Velto", "--adhoc", program}).exitStatus, 0);
    EXPECT_NE(codesign({"display", program}).standardOutput.find("TeamIdentifier=not set\n"),
              std::string::npos);
    EXPECT_NE(codesign({"sign", "--identifier", "io.velto.Velto", program}).exitStatus, 0)
        << "a team signature needs a team and a key";
}

}  // namespace
}  // namespace velto
