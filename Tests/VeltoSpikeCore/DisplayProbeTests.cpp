/*
 * Tests the display brightness probe, which builds IOKit-style brightness snapshots from Linux
 * sysfs backlight devices. Firmware and platform devices become display-connection snapshots
 * scaled by max_brightness. Raw devices are observed only when no display connection exists, and
 * then as a single registry observation that always carries the unsupported result. Snapshots are
 * sorted by entry id, which is the inode of the device directory. A fake sysfs tree in a temporary
 * directory lets the tests create devices with missing, garbled, zero or directory-shaped
 * attributes and check the error code each produces. The JSON form with an optional brightness is
 * checked too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/DisplayProbe.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"

namespace velto {
namespace {

using backlight::BacklightDevice;
namespace Probe = DisplayProbe;

// Every registry observation reports this result, whether or not a brightness could be read.
constexpr std::int32_t unsupported = -536870201;  // kIOReturnUnsupported, 0xE00002C7

// A made-up sysfs tree with a backlight class directory.
class FakeBacklightTree {
  public:
    std::string root() const { return directory.path(); }
    // Devices go under class/backlight below the root, which is the root the probe functions are
    // given.
    std::string classDirectory() const { return directory / "class/backlight"; }

    // Adds a device; attributes given as nullopt are left out. Returns its entry id (inode).
    std::uint64_t add(const std::string& name, const std::string& type, std::optional<std::string> brightness,
                      std::optional<std::string> actual, std::optional<std::string> max) {
        const std::string device = "class/backlight/" + name + "/";
        // type gets a trailing newline as sysfs files do. Values are written exactly as given, so
        // tests control whitespace and garbage.
        directory.write(device + "type", type + "\n");
        for (const auto& [attribute, value] :
             {std::pair{"brightness", brightness}, {"actual_brightness", actual}, {"max_brightness", max}}) {
            if (value) {
                directory.write(device + attribute, *value);
            }
        }
        // The id is the inode of the device directory, which is what the probe reports as the
        // registry entry id.
        return inode(classDirectory() + "/" + name);
    }
    static std::uint64_t inode(const std::string& path) {
        struct stat info {};
        // A failed stat gives 0, the same id the probe gives a device it cannot resolve.
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

  private:
    testing::TemporaryDirectory directory;
};

// observedBrightness computes (value - min) / (max - min) in 32-bit floats, without clamping. For
// example, 512 between 0 and 1024 gives 0.5, and 50 between 100 and 1100 gives -50 / 1000 = -0.05.
TEST(DisplayProbeObservation, MathOverPropertyDictionaries) {
    const auto parameters = [](const Json& brightness) { return Json{{"brightness", brightness}}; };
    struct Case {
        Json parameters;
        std::optional<float> expected;
    };
    // Converted to float, 16777217 rounds to 16777216, so the range case gives 0 / 2 = 0. A
    // missing key, a non-numeric value, a non-object brightness, a wrong-case key, a non-object
    // root, or max not above min all give nullopt.
    const std::vector<Case> cases{
        {parameters({{"value", 512}, {"min", 0}, {"max", 1024}}), 0.5F},
        {parameters({{"value", 1100}, {"min", 100}, {"max", 1100}}), 1.0F},
        {parameters({{"value", 50}, {"min", 100}, {"max", 1100}}), -0.05F},  // below min: negative
        {parameters({{"value", 2100}, {"min", 100}, {"max", 1100}}), 2.0F},  // above max: not clamped
        {parameters({{"value", 0.25}, {"min", 0}, {"max", 1}}), 0.25F},
        {parameters({{"value", 16777217}, {"min", 16777216}, {"max", 16777218}}), 0.0F},  // 32-bit floats
        {parameters({{"value", 100}, {"min", 100}, {"max", 100}}), std::nullopt},         // min equal to max
        {parameters({{"value", 100}, {"min", 200}, {"max", 100}}), std::nullopt},         // min above max
        {parameters({{"min", 0}, {"max", 1024}}), std::nullopt},
        {parameters({{"value", 512}, {"max", 1024}}), std::nullopt},
        {parameters({{"value", 512}, {"min", 0}}), std::nullopt},
        {parameters({{"value", "512"}, {"min", 0}, {"max", 1024}}), std::nullopt},
        {parameters({{"value", true}, {"min", 0}, {"max", 1024}}), std::nullopt},
        {parameters({{"value", nullptr}, {"min", 0}, {"max", 1024}}), std::nullopt},
        {parameters(512), std::nullopt},
        {parameters(Json::array({512, 0, 1024})), std::nullopt},
        {Json{{"Brightness", {{"value", 512}, {"min", 0}, {"max", 1024}}}}, std::nullopt},
        {Json::array(), std::nullopt},
        {Json(), std::nullopt},
    };
    // Whatever the dictionary holds, each observation keeps id 42, the AppleARMBacklight class,
    // the observation source and the unsupported result; only brightness varies.
    for (const auto& [input, expected] : cases) {
        const auto snapshot = Probe::registryObservation(42, input);
        EXPECT_EQ(snapshot.brightness, expected) << input.dump();
        EXPECT_EQ(snapshot.registryEntryID, 42U);
        EXPECT_EQ(snapshot.serviceClass, "AppleARMBacklight");
        EXPECT_EQ(snapshot.source, "IORegistry observation; not a supported setter");
        EXPECT_EQ(snapshot.ioResult, unsupported);
    }
    // (50 - 100) / (1100 - 100) in 32-bit arithmetic, bit for bit.
    const float value = 50.0F, min = 100.0F, max = 1100.0F;
    // Exact equality against the same float expression requires the probe to produce identical
    // float bits, not just a close value.
    EXPECT_EQ(Probe::observedBrightness(parameters({{"value", 50}, {"min", 100}, {"max", 1100}})),
              (value - min) / (max - min));
}

TEST(DisplayProbeObservation, SnapshotsFromDevices) {
    // The fields are name, entry id, type, brightness, actual_brightness and max_brightness.
    // firmwareOk comes out as 6 / 8 = 0.75, so actual_brightness takes precedence over brightness
    // 7.
    const BacklightDevice firmwareOk{"acpi_video0", 30, "firmware", 7, 6, 8};
    const BacklightDevice platformFailed{"dell_backlight", 20, "platform", std::nullopt, std::nullopt, 15};
    const BacklightDevice raw{"intel_backlight", 10, "raw", 512, 512, 1024};

    // Display connections are read; the backlight is not observed beside them.
    const auto both = Probe::snapshotsFromDevices(std::vector{firmwareOk, raw, platformFailed});
    ASSERT_EQ(both.size(), 2U);
    // Sorting by entry id puts the failed platform device (20) before the firmware one (30). Its
    // unreadable values give kIOReturnIOError and no brightness.
    EXPECT_EQ(both[0], (DisplayBrightnessSnapshot{20, "IODisplayConnect", "IODisplayGetFloatParameter",
                                                  std::nullopt, Probe::kIOReturnIOError}));
    EXPECT_EQ(both[1],
              (DisplayBrightnessSnapshot{30, "IODisplayConnect", "IODisplayGetFloatParameter", 0.75F, 0}));
    EXPECT_NE(both[0].ioResult, 0);

    // Only raw devices: one observation of the first in registry order.
    const BacklightDevice laterRaw{"amdgpu_bl1", 40, "raw", 1, 1, 2};
    const auto rawOnly = Probe::snapshotsFromDevices(std::vector{laterRaw, raw});
    ASSERT_EQ(rawOnly.size(), 1U);
    EXPECT_EQ(rawOnly[0], (DisplayBrightnessSnapshot{10, "AppleARMBacklight",
                                                     "IORegistry observation; not a supported setter", 0.5F,
                                                     unsupported}));

    // An empty device list and a failed enumeration both yield no snapshots rather than an error.
    EXPECT_TRUE(Probe::snapshotsFromDevices(std::vector<BacklightDevice>{}).empty());
    EXPECT_TRUE(Probe::snapshotsFromDevices(std::nullopt).empty());  // the enumeration failed

    // A display connection with a zero scale is read but gives no brightness.
    const BacklightDevice zeroScale{"acpi_video1", 5, "firmware", 3, 3, 0};
    EXPECT_EQ(Probe::displayConnectionSnapshot(zeroScale).brightness, std::nullopt);
    EXPECT_EQ(Probe::displayConnectionSnapshot(zeroScale).ioResult, Probe::kIOReturnError);
    // Without actual_brightness the requested level is read.
    const BacklightDevice noActual{"acpi_video2", 6, "firmware", 2, std::nullopt, 8};
    EXPECT_EQ(Probe::displayConnectionSnapshot(noActual).brightness, 0.25F);
}

// Ordering is by unsigned 64-bit id, so UINT64_MAX sorts last. Equal ids keep their input order:
// marker 3 stays before 6, and 2 before 4.
TEST(DisplayProbeObservation, SortIsStableByUnsignedEntryId) {
    std::vector<DisplayBrightnessSnapshot> snapshots;
    for (const auto& [id, marker] : std::vector<std::pair<std::uint64_t, float>>{
             {UINT64_MAX, 1}, {7, 2}, {0, 3}, {7, 4}, {3, 5}, {0, 6}}) {
        snapshots.push_back({id, "IODisplayConnect", "IODisplayGetFloatParameter", marker, 0});
    }
    Probe::sortByRegistryEntryID(snapshots);
    std::vector<std::pair<std::uint64_t, float>> order;
    for (const auto& s : snapshots) {
        order.emplace_back(s.registryEntryID, *s.brightness);
    }
    EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, float>>{
                         {0, 3}, {0, 6}, {3, 5}, {7, 2}, {7, 4}, {UINT64_MAX, 1}}));
}

// A root with no class directory gives no snapshots and no observation. An existing but empty
// class directory reads as an empty device list, not as a failure.
TEST(DisplayProbeTree, NoBacklightClassOrNoDevices) {
    const testing::TemporaryDirectory empty;
    EXPECT_TRUE(Probe::brightnessSnapshots(empty.path()).empty());
    EXPECT_EQ(Probe::appleSiliconRegistryObservation(empty.path()), std::nullopt);

    FakeBacklightTree tree;
    std::filesystem::create_directories(tree.classDirectory());
    EXPECT_EQ(backlight::readDevices(tree.root()), std::vector<BacklightDevice>{});
    EXPECT_TRUE(Probe::brightnessSnapshots(tree.root()).empty());
}

TEST(DisplayProbeTree, OneRawPanelIsObserved) {
    FakeBacklightTree tree;
    // brightness 512 and actual 500 differ here. The expected 0.5 shows the raw observation
    // divides brightness by max (512 / 1024), not actual_brightness.
    const auto id = tree.add("intel_backlight", "raw", "512\n", "500\n", "1024\n");
    ASSERT_NE(id, 0U);
    const DisplayBrightnessSnapshot expected{
        id, "AppleARMBacklight", "IORegistry observation; not a supported setter", 0.5F, unsupported};
    EXPECT_EQ(Probe::brightnessSnapshots(tree.root()), std::vector{expected});
    // The single observation is both the whole snapshot list and the result of
    // appleSiliconRegistryObservation.
    EXPECT_EQ(Probe::appleSiliconRegistryObservation(tree.root()), expected);
}

TEST(DisplayProbeTree, SeveralDevicesComeSortedByEntryId) {
    FakeBacklightTree tree;
    // Created in an order that is neither alphabetical nor the order of their levels.
    std::vector<std::pair<std::uint64_t, float>> expected{
        {tree.add("zeta_video", "firmware", "1", "1", "4"), 0.25F},
        {tree.add("alpha_video", "platform", "3", "3", "4"), 0.75F},
        {tree.add("mid_video", "firmware", "0", "0", "4"), 0.0F},
        {tree.add("beta_video", "firmware", "4", "4", "4"), 1.0F},
    };
    tree.add("intel_backlight", "raw", "1", "1", "2");  // beside display connections: not observed
    // Sorting the (inode, level) pairs by inode gives the order the probe must return. Each level
    // is the value over max 4, for example 3 / 4 = 0.75.
    std::sort(expected.begin(), expected.end());

    const auto snapshots = Probe::brightnessSnapshots(tree.root());
    std::vector<std::pair<std::uint64_t, float>> actual;
    for (const auto& s : snapshots) {
        EXPECT_EQ(s.serviceClass, "IODisplayConnect");
        EXPECT_EQ(s.ioResult, 0);
        // value_or(-1) turns a missing brightness into a level no expected pair holds, so the
        // comparison fails.
        actual.emplace_back(s.registryEntryID, s.brightness.value_or(-1));
    }
    EXPECT_EQ(actual, expected);
}

// Garbled numbers and a missing max give kIOReturnIOError, a zero max gives kIOReturnError, and an
// actual_brightness that is a directory fails to read, which also gives kIOReturnIOError. Every
// case leaves brightness empty.
TEST(DisplayProbeTree, UnreadableValuesGiveNoBrightness) {
    FakeBacklightTree tree;
    const auto garbled = tree.add("acpi_video0", "firmware", "abc", "12abc", "100");
    const auto missingMax = tree.add("acpi_video1", "firmware", "5", "5", std::nullopt);
    const auto zeroMax = tree.add("acpi_video2", "firmware", "5", "5", "0");
    std::filesystem::create_directories(tree.classDirectory() + "/acpi_video3/actual_brightness");  // EISDIR
    // add now writes only type and max_brightness into the device directory made above.
    tree.add("acpi_video3", "firmware", std::nullopt, std::nullopt, "10");
    const auto directoryInPlace = FakeBacklightTree::inode(tree.classDirectory() + "/acpi_video3");

    auto snapshots = Probe::brightnessSnapshots(tree.root());
    ASSERT_EQ(snapshots.size(), 4U);
    for (const auto& s : snapshots) {
        EXPECT_EQ(s.brightness, std::nullopt) << s.registryEntryID;
        EXPECT_NE(s.ioResult, 0);
    }
    // Finds the io result of the snapshot whose entry id matches a device's inode.
    const auto resultOf = [&](std::uint64_t id) {
        return std::find_if(snapshots.begin(), snapshots.end(),
                            [&](const auto& s) { return s.registryEntryID == id; })
            ->ioResult;
    };
    EXPECT_EQ(resultOf(garbled), Probe::kIOReturnIOError);
    EXPECT_EQ(resultOf(missingMax), Probe::kIOReturnIOError);
    EXPECT_EQ(resultOf(zeroMax), Probe::kIOReturnError);
    EXPECT_EQ(resultOf(directoryInPlace), Probe::kIOReturnIOError);

    // On a raw device an unreadable brightness still produces an observation, with no brightness
    // and the usual unsupported result, even though actual_brightness is readable.
    FakeBacklightTree rawTree;
    rawTree.add("intel_backlight", "raw", "not a number", "1", "1024");
    const auto observation = Probe::appleSiliconRegistryObservation(rawTree.root());
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->brightness, std::nullopt);
    EXPECT_EQ(observation->ioResult, unsupported);
}

// readDevices follows a symlinked class entry to its real device directory and takes the id from
// the target's inode. It lists a dangling link as a device with id 0 and no values, and skips a
// plain file in the class directory, giving two devices.
TEST(DisplayProbeTree, DevicesAreFollowedThroughTheirClassLinks) {
    FakeBacklightTree tree;
    const testing::TemporaryDirectory devices;
    devices.write("pci0000:00/card0-eDP-1/intel_backlight/brightness", "300\n");
    devices.write("pci0000:00/card0-eDP-1/intel_backlight/max_brightness", "1200\n");
    devices.write("pci0000:00/card0-eDP-1/intel_backlight/type", "raw\n");
    const std::string target = devices / "pci0000:00/card0-eDP-1/intel_backlight";
    std::filesystem::create_directories(tree.classDirectory());
    // As in real sysfs, the device directory lives elsewhere and class/backlight only links to it.
    std::filesystem::create_directory_symlink(target, tree.classDirectory() + "/intel_backlight");
    std::filesystem::create_symlink(devices / "gone", tree.classDirectory() + "/dangling");
    fs::writeAtomically(tree.classDirectory() + "/uevent", "stray file, not a device\n");
    const auto listed = backlight::readDevices(tree.root());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2U);
    const auto link = std::find_if(listed->begin(), listed->end(),
                                   [](const auto& d) { return d.name == "intel_backlight"; });
    ASSERT_NE(link, listed->end());
    EXPECT_EQ(link->entryID, FakeBacklightTree::inode(target));
    EXPECT_EQ(link->brightness, 300);
    EXPECT_EQ(link->maxBrightness, 1200);
    EXPECT_EQ(link->type, "raw");
    const auto dangling =
        std::find_if(listed->begin(), listed->end(), [](const auto& d) { return d.name == "dangling"; });
    ASSERT_NE(dangling, listed->end());
    EXPECT_EQ(dangling->entryID, 0U);  // the id read failed
    EXPECT_EQ(dangling->brightness, std::nullopt);

    // The dangling device has id 0 and so comes first in registry order; it has nothing to observe.
    const auto observation = Probe::appleSiliconRegistryObservation(tree.root());
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->registryEntryID, 0U);
    EXPECT_EQ(observation->brightness, std::nullopt);
}

// Accepted input is decimal digits with an optional minus sign and surrounding whitespace. Empty
// input, trailing letters, fractions, hex, two numbers, or a value too large for the result all
// give nullopt.
TEST(DisplayProbe, AttributeNumbers) {
    EXPECT_EQ(backlight::parseAttributeNumber("512\n"), 512);
    EXPECT_EQ(backlight::parseAttributeNumber(" 0 "), 0);
    EXPECT_EQ(backlight::parseAttributeNumber("-1"), -1);
    for (const char* bad : {"", "\n", "12abc", "1.5", "0x10", "99999999999999999999", "1 2"}) {
        EXPECT_EQ(backlight::parseAttributeNumber(bad), std::nullopt) << bad;
    }
}

// Keys are written in a fixed order, and the unsupported result is written as a plain negative
// number.
TEST(DisplayBrightnessSnapshot, JsonForm) {
    const DisplayBrightnessSnapshot observed{
        7, "AppleARMBacklight", "IORegistry observation; not a supported setter", 0.5F, unsupported};
    EXPECT_EQ(json::encode(observed),
              R"({"registryEntryID":7,"serviceClass":"AppleARMBacklight","source":"IORegistry observation; )"
              R"(not a supported setter","brightness":0.5,"ioResult":-536870201})");
    EXPECT_EQ(json::decode<DisplayBrightnessSnapshot>(json::encode(observed)), observed);

    DisplayBrightnessSnapshot failed{UINT64_MAX, "IODisplayConnect", "IODisplayGetFloatParameter",
                                     std::nullopt, Probe::kIOReturnIOError};
    // A missing brightness leaves the key out entirely and decodes back to nullopt.
    EXPECT_EQ(json::encode(failed).find("brightness"), std::string::npos);
    EXPECT_EQ(json::decode<DisplayBrightnessSnapshot>(json::encode(failed)), failed);
    // 0.1 has no exact binary form, so this checks the float is written with enough digits to read
    // back the same bits.
    failed.brightness = 0.1F;
    EXPECT_EQ(json::decode<DisplayBrightnessSnapshot>(json::encode(failed)),
              failed);  // a float survives exactly
}

}  // namespace
}  // namespace velto
