/*
 * Tests for the session marker, the small JSON file that records which process turned off
 * lid-close sleep, until when, and at what battery floor. The tests write a marker and read it
 * back, check the exact compact bytes on disk, and check how the reference-second times convert to
 * Unix time. Damaged, missing or mistyped content must read as no marker rather than throw. They
 * also check that a failed write throws, and how the default path is built from the user's data
 * directory.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/ClamshellSessionMarker.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"

namespace velto {
namespace {

// Field order is owner PID, start, deadline, battery floor percent; the start and deadline are
// seconds since the 2001 reference, and the .25 fractions show non-integer times survive a round
// trip.
ClamshellSessionMarker sampleMarker() {
    return {4242, ReferenceClock::fromReferenceSeconds(787654321.25),
            ReferenceClock::fromReferenceSeconds(787661521.25), 20};
}

TEST(ClamshellSessionMarker, WriteCreatesMissingDirectoriesAndReadsBack) {
    const testing::TemporaryDirectory directory;
    // None of the nested directories exist yet, so write must create the whole chain.
    const std::string path = directory / "home/.local/share/Velto/clamshell-session.json";
    sampleMarker().write(path);
    EXPECT_EQ(ClamshellSessionMarker::read(path), sampleMarker());

    auto replacement = sampleMarker();
    replacement.ownerPID = 7;
    // A second write over the same path replaces the whole file rather than merging with it.
    replacement.write(path);
    EXPECT_EQ(ClamshellSessionMarker::read(path), replacement);

    // remove reports an errno value instead of throwing: 0 on success, ENOENT once the file is
    // already gone.
    EXPECT_EQ(ClamshellSessionMarker::remove(path), 0);
    EXPECT_EQ(ClamshellSessionMarker::read(path), std::nullopt);
    EXPECT_EQ(ClamshellSessionMarker::remove(path), ENOENT);
}

TEST(ClamshellSessionMarker, FileIsCompactJsonWithTimesSince2001) {
    const testing::TemporaryDirectory directory;
    const std::string path = directory / "clamshell-session.json";
    sampleMarker().write(path);
    const auto document = json::parse(*fs::readFile(path));
    // The exact byte comparison pins down the format: no whitespace, keys in this fixed order, and
    // numbers written without trailing zeros.
    EXPECT_EQ(
        *fs::readFile(path),
        R"({"ownerPID":4242,"startedAt":787654321.25,"deadline":787661521.25,"batteryFloorPercent":20})");
    EXPECT_EQ(document.size(), 4U);

    // 2025-12-15 00:00:00 UTC is 1765756800 in Unix time and 787449600 seconds after 2001.
    directory.write(
        "dated.json",
        R"({"ownerPID":1,"startedAt":787449600,"deadline":787449600.5,"batteryFloorPercent":10})");
    const auto marker = ClamshellSessionMarker::read(directory / "dated.json");
    ASSERT_TRUE(marker);
    // The two clocks differ by 1765756800 - 787449600 = 978307200 seconds, and toSystem must agree
    // to the whole second.
    EXPECT_EQ(ReferenceClock::unixSeconds(marker->startedAt), 1765756800.0);
    EXPECT_EQ(ReferenceClock::toSystem(marker->startedAt).time_since_epoch(),
              std::chrono::seconds(1765756800));
    EXPECT_EQ(ReferenceClock::referenceSeconds(marker->deadline), 787449600.5);
}

TEST(ClamshellSessionMarker, GarbageReadsAsNoMarker) {
    const testing::TemporaryDirectory directory;
    // Each entry fails one rule: empty or non-JSON bytes, a non-object, a string PID, a missing or
    // null floor, a fractional PID, a PID of 2147483648 (one past the int32 range), a text
    // timestamp, an overflowing 1e999, and unterminated JSON.
    const std::vector<std::string> contents{
        "",
        "{}",
        "not json",
        std::string("\0\xff\xfe", 3),
        "[]",
        R"({"ownerPID":"4242","startedAt":1,"deadline":2,"batteryFloorPercent":20})",
        R"({"ownerPID":4242,"startedAt":1,"deadline":2})",
        R"({"ownerPID":4242,"startedAt":1,"deadline":2,"batteryFloorPercent":null})",
        R"({"ownerPID":4242.5,"startedAt":1,"deadline":2,"batteryFloorPercent":20})",
        R"({"ownerPID":2147483648,"startedAt":1,"deadline":2,"batteryFloorPercent":20})",
        R"({"ownerPID":4242,"startedAt":"2025-12-15T00:00:00Z","deadline":2,"batteryFloorPercent":20})",
        R"({"ownerPID":4242,"startedAt":1e999,"deadline":2,"batteryFloorPercent":20})",
        R"({"ownerPID":4242,"startedAt":1,"deadline":2,"batteryFloorPercent":20)",
    };
    for (const auto& content : contents) {
        EXPECT_EQ(ClamshellSessionMarker::read(directory.write("marker.json", content)), std::nullopt)
            << content;
    }
    EXPECT_EQ(ClamshellSessionMarker::read(directory / "missing.json"), std::nullopt);
    // Passing a directory path must also yield no marker rather than an error.
    EXPECT_EQ(ClamshellSessionMarker::read(directory.path()), std::nullopt);  // a directory, not a file
}

TEST(ClamshellSessionMarker, ExtraKeysAreIgnored) {
    const testing::TemporaryDirectory directory;
    // Unknown keys, including a non-scalar array value, do not stop the four known fields from
    // decoding.
    const auto marker = ClamshellSessionMarker::read(directory.write(
        "marker.json", R"({"note":"x","ownerPID":4242,"startedAt":787654321.25,"deadline":787661521.25,)"
                       R"("batteryFloorPercent":20,"version":[1]})"));
    EXPECT_EQ(marker, sampleMarker());
}

TEST(ClamshellSessionMarker, WriteFailureIsReported) {
    const testing::TemporaryDirectory directory;
    const std::string file = directory.write("plain-file", "x");
    // The path runs through a regular file, so the Velto directory cannot be created and write
    // throws fs::FileError instead of returning a code.
    EXPECT_THROW(sampleMarker().write(file + "/Velto/clamshell-session.json"), fs::FileError);
}

TEST(ClamshellSessionMarker, DefaultLocationIsInTheUsersDataDirectory) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    // With no arguments, the base is the effective user's home directory from the password
    // database, followed by .local/share.
    EXPECT_EQ(ClamshellSessionMarker::defaultLocation(),
              std::string(entry->pw_dir) + "/.local/share/Velto/clamshell-session.json");
    // When no data directory is given, the second argument becomes the base directory in its
    // place.
    EXPECT_EQ(ClamshellSessionMarker::defaultLocation(std::nullopt, "/var/tmp"),
              "/var/tmp/Velto/clamshell-session.json");
    // A trailing slash on the given data directory does not produce a double slash in the result.
    EXPECT_EQ(ClamshellSessionMarker::defaultLocation(std::string("/home/u/.local/share/"), "/tmp"),
              "/home/u/.local/share/Velto/clamshell-session.json");
}

}  // namespace
}  // namespace velto
