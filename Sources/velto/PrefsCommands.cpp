// velto prefs: show and change the preferences.
#include <algorithm>
#include <charconv>
#include <iomanip>

#include "CommandLine.hpp"
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"

namespace velto::cli {
namespace {

// Registers the prefs subcommands show, set, watch add and watch remove, all working on the
// preferences that VeltoPreferencesStore loads. The changing commands follow one order: load,
// change in memory, save, then print the whole preferences as JSON only when console.json is set.
// A setting change goes through applySetting, which parses the value as yes/no or as a bounded
// whole number and rejects unknown keys with a usage exit before anything is saved. The values
// from the command line land in one PrefsOptions object that the callbacks capture through a
// shared pointer.
const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

void printPreferences(const VeltoPreferences& preferences, std::ostream& out) {
    const auto& c = preferences.activeControls;
    out << "Preferences (schema " << preferences.version << ")\n";
    // Left-aligns each name in a 33-character column, wider than the longest name,
    // clamshellMaximumDurationMinutes (31 characters), so the values line up; std::left stays set
    // on the stream afterwards.
    const auto row = [&out](const char* name, const std::string& value) {
        out << "  " << std::left << std::setw(33) << name << value << "\n";
    };
    row("preventDisplayIdleSleep", yesNo(c.preventDisplayIdleSleep));
    row("preventSystemIdleSleep", yesNo(c.preventSystemIdleSleep));
    row("requestClamshellProtection", yesNo(c.requestClamshellProtection));
    row("clamshellMaximumDurationMinutes", std::to_string(c.clamshellMaximumDurationMinutes));
    row("clamshellBatteryFloorPercent", std::to_string(c.clamshellBatteryFloorPercent));
    row("preferLowPowerMode", yesNo(c.preferLowPowerMode));
    out << "Watched applications:";
    // With no watched applications, the heading and "none" share one line and the function returns
    // early.
    if (preferences.watchedApplications.empty()) {
        out << " none\n";
        return;
    }
    out << "\n";
    for (const auto& application : preferences.watchedApplications) {
        out << "  " << application.id << "  \"" << application.displayName << "\"";
        // The executable path is optional and is printed only when present.
        if (application.executablePath) {
            out << "  " << *application.executablePath;
        }
        out << "\n";
    }
}

// Turns a failed parse into a usage exit that names the setting and echoes the rejected text.
bool parseBoolSetting(const std::string& key, const std::string& value) {
    const auto parsed = parseBool(value);
    if (!parsed) {
        throw CommandExit(exitUsage, key + " takes yes or no, not \"" + value + "\"");
    }
    return *parsed;
}

std::int64_t parseBoundedSetting(const std::string& key, const std::string& value, std::int64_t low,
                                 std::int64_t high) {
    std::int64_t number = 0;
    const auto* end = value.data() + value.size();
    // from_chars accepts no leading plus sign or whitespace, and an overflow or empty text sets
    // ec. The check below also requires the whole text to be consumed, so "30m" fails; for a range
    // of 10 to 50, "20" gives 20 while "5" and "60" are rejected.
    const auto [ptr, ec] = std::from_chars(value.data(), end, number);
    if (ec != std::errc() || ptr != end || number < low || number > high) {
        throw CommandExit(exitUsage, key + " takes a whole number from " + std::to_string(low) + " to " +
                                         std::to_string(high) + ", not \"" + value + "\"");
    }
    return number;
}

// Compares the key exactly, including case, and changes only the matching field. A parse error
// throws before any assignment, so a failed set leaves the loaded preferences as they were and
// nothing is saved.
void applySetting(AtomicControlPreferences& c, const std::string& key, const std::string& value) {
    using A = AtomicControlPreferences;
    if (key == "preventDisplayIdleSleep") {
        c.preventDisplayIdleSleep = parseBoolSetting(key, value);
    } else if (key == "preventSystemIdleSleep") {
        c.preventSystemIdleSleep = parseBoolSetting(key, value);
    } else if (key == "requestClamshellProtection") {
        c.requestClamshellProtection = parseBoolSetting(key, value);
    } else if (key == "preferLowPowerMode") {
        c.preferLowPowerMode = parseBoolSetting(key, value);
    } else if (key == "clamshellMaximumDurationMinutes") {
        // The number is checked against the limits declared on AtomicControlPreferences before
        // assignment, so the stored value stays within them.
        c.clamshellMaximumDurationMinutes =
            parseBoundedSetting(key, value, A::minimumDurationMinutes, A::maximumDurationMinutes);
    } else if (key == "clamshellBatteryFloorPercent") {
        c.clamshellBatteryFloorPercent =
            parseBoundedSetting(key, value, A::minimumBatteryFloorPercent, A::maximumBatteryFloorPercent);
    } else {
        throw CommandExit(
            exitUsage,
            "unknown setting \"" + key +
                "\" (one of preventDisplayIdleSleep, preventSystemIdleSleep, requestClamshellProtection, "
                "clamshellMaximumDurationMinutes, clamshellBatteryFloorPercent, preferLowPowerMode)");
    }
}

// Parsed arguments of every prefs subcommand: set uses key and value, while watch add and watch
// remove share watchId.
struct PrefsOptions {
    std::string key;
    std::string value;
    std::string watchId;
    std::optional<std::string> watchName;
    std::optional<std::string> watchPath;
};

}  // namespace

void addPrefsCommands(CLI::App& app, Console& console) {
    // Shared so the option storage outlives this function; the callbacks run only after parsing
    // has filled it in.
    auto options = std::make_shared<PrefsOptions>();
    auto* prefs = app.add_subcommand("prefs", "Show or change the preferences");
    // A bare "prefs" without show, set or watch is a usage error.
    prefs->require_subcommand(1);

    auto* show = prefs->add_subcommand("show", "Print the preferences in force");
    show->callback([&console] {
        // show only reads and never saves; JSON output is the encoded structure, text output the
        // aligned table.
        const auto preferences = VeltoPreferencesStore().load();
        if (console.json) {
            console.out << json::encode(preferences) << "\n";
        } else {
            printPreferences(preferences, console.out);
        }
    });

    auto* set = prefs->add_subcommand("set", "Change one control setting");
    set->add_option("KEY", options->key, "A setting name as 'prefs show' prints it")->required();
    set->add_option("VALUE", options->value, "yes/no, or a whole number for the two clamshell limits")
        ->required();
    set->callback([options, &console] {
        const VeltoPreferencesStore store;
        auto preferences = store.load();
        applySetting(preferences.activeControls, options->key, options->value);
        // Reached only when applySetting did not throw, so invalid input is never written.
        store.save(preferences);
        if (console.json) {
            console.out << json::encode(preferences) << "\n";
        }
    });

    auto* watch = prefs->add_subcommand("watch", "Add or remove a watched application");
    watch->require_subcommand(1);
    auto* add = watch->add_subcommand("add", "Watch an application (replaces one with the same ID)");
    add->add_option("ID", options->watchId,
                    "The application's identifier: an executable path or a process name")
        ->required();
    add->add_option("--name", options->watchName, "The name shown for it (default: the ID)");
    add->add_option("--path", options->watchPath, "Path of its executable");
    add->callback([options, &console] {
        // An empty ID is rejected before the store is touched.
        if (options->watchId.empty()) {
            throw CommandExit(exitUsage, "the ID of a watched application cannot be empty");
        }
        const VeltoPreferencesStore store;
        auto preferences = store.load();
        // --name falls back to the ID, and the path stays empty when --path is not given.
        WatchedApplication application{options->watchId, options->watchName.value_or(options->watchId),
                                       options->watchPath};
        auto& list = preferences.watchedApplications;
        const auto existing = std::find_if(
            list.begin(), list.end(), [&](const WatchedApplication& a) { return a.id == application.id; });
        // Replacing in place keeps the entry's position and keeps each ID in the list only once.
        if (existing != list.end()) {
            *existing = application;
        } else {
            list.push_back(application);
        }
        store.save(preferences);
        if (console.json) {
            console.out << json::encode(preferences) << "\n";
        }
    });
    auto* remove = watch->add_subcommand("remove", "Stop watching an application");
    remove->add_option("ID", options->watchId, "The application's identifier")->required();
    remove->callback([options, &console] {
        const VeltoPreferencesStore store;
        auto preferences = store.load();
        // erase_if removes every entry with this ID and returns how many it removed. Zero means
        // nothing matched, which fails without saving.
        const auto removed = std::erase_if(preferences.watchedApplications, [&](const WatchedApplication& a) {
            return a.id == options->watchId;
        });
        if (removed == 0) {
            throw CommandExit(exitFailed, "no watched application has the ID \"" + options->watchId + "\"");
        }
        store.save(preferences);
        if (console.json) {
            console.out << json::encode(preferences) << "\n";
        }
    });
}

}  // namespace velto::cli
