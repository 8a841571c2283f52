/*
 * Runs the fake inhibitor service on the given private buses and reads back what it did from its
 * JSON-lines events file. The constructor starts the process with an events file in the object's
 * own temporary directory, then blocks until the ready event appears. Every query re-reads the
 * whole file, so each result reflects all calls so far. waitUntil polls a condition over this
 * object for tests where velto acts asynchronously.
 */
#include "Support/FakeInhibit.hpp"

#include <stdexcept>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::testing {
namespace {

// Only services that are switched off add a flag, so default Options give just --events PATH.
std::vector<std::string> serviceArguments(const std::string& eventsPath,
                                          FakeInhibitService::Options options) {
    std::vector<std::string> arguments{"--events", eventsPath};
    if (!options.login1) {
        arguments.push_back("--no-login1");
    }
    if (!options.screenSaver) {
        arguments.push_back("--no-screensaver");
    }
    return arguments;
}

std::string eventsFile(const TemporaryDirectory& directory) {
    return directory / "events.jsonl";
}

}  // namespace

std::string FakeInhibitService::executablePath() {
    return binaryPath("Tests/Fakes/Inhibit/FakeInhibitService");
}

FakeInhibitService::FakeInhibitService(const PrivateBuses& buses) : FakeInhibitService(buses, Options{}) {}

FakeInhibitService::FakeInhibitService(const PrivateBuses& buses, Options options)
    : eventsPath_(eventsFile(directory_)),
      process_(executablePath(), serviceArguments(eventsFile(directory_), options), buses.environment()) {
    // The service writes ready only after it has claimed its bus names, so once ready is seen,
    // calls on the buses reach the fake.
    const bool ready = waitUntil([](const FakeInhibitService& service) {
        for (const auto& event : service.events()) {
            if (event.value("event", "") == "ready") {
                return true;
            }
        }
        return false;
    });
    // Throws rather than leaving a fake that never reported ready in place.
    if (!ready) {
        throw std::runtime_error("the fake inhibitor service did not get ready");
    }
}

std::vector<Json> FakeInhibitService::events() const {
    std::vector<Json> result;
    // A missing or unreadable file reads as empty, which gives no events.
    const std::string content = fs::readFile(eventsPath_).value_or("");
    // Only complete lines: the service writes each event with one write, ending in a line feed.
    const auto end = content.rfind('\n');
    // With no line feed yet, there is no complete event to return.
    if (end == std::string::npos) {
        return result;
    }
    for (const auto& line : text::nonEmptyLines(std::string_view(content).substr(0, end))) {
        result.push_back(json::parse(line));
    }
    return result;
}

// Replays the events in order. Each inhibit adds an entry, and an inhibitorClosed marks every
// entry with that id as closed. A close recorded before its inhibit marks nothing.
std::vector<FakeInhibitService::LogindInhibitor> FakeInhibitService::logindInhibitors() const {
    std::vector<LogindInhibitor> result;
    for (const auto& event : events()) {
        const std::string name = event.at("event");
        if (name == "inhibit") {
            result.push_back({event.at("id"), event.at("what"), event.at("who"), event.at("why"),
                              event.at("mode"), false});
        } else if (name == "inhibitorClosed") {
            for (auto& inhibitor : result) {
                inhibitor.closed = inhibitor.closed || inhibitor.id == event.at("id").get<int>();
            }
        }
    }
    return result;
}

// Same replay as for logind, keyed by cookie: an unInhibit marks every earlier entry with that
// cookie as uninhibited.
std::vector<FakeInhibitService::ScreenSaverInhibitor> FakeInhibitService::screenSaverInhibitors() const {
    std::vector<ScreenSaverInhibitor> result;
    for (const auto& event : events()) {
        const std::string name = event.at("event");
        if (name == "screenSaverInhibit") {
            result.push_back({event.at("cookie"), event.at("application"), event.at("reason"), false});
        } else if (name == "unInhibit") {
            for (auto& inhibitor : result) {
                inhibitor.unInhibited =
                    inhibitor.unInhibited || inhibitor.cookie == event.at("cookie").get<std::uint32_t>();
            }
        }
    }
    return result;
}

// Every unInhibit cookie in order, duplicates included, including cookies that no inhibit ever
// handed out.
std::vector<std::uint32_t> FakeInhibitService::unInhibitCookies() const {
    std::vector<std::uint32_t> result;
    for (const auto& event : events()) {
        if (event.at("event") == "unInhibit") {
            result.push_back(event.at("cookie"));
        }
    }
    return result;
}

// Lets a condition take the fake as its argument. Each try re-reads the events file through the
// queries it calls.
bool FakeInhibitService::waitUntil(const std::function<bool(const FakeInhibitService&)>& condition,
                                   std::chrono::milliseconds limit) const {
    return velto::testing::waitUntil([&] { return condition(*this); }, limit);
}

}  // namespace velto::testing
