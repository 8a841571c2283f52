#pragma once

#include <chrono>

namespace velto {

// Points in time of the library's records. The epoch is 2001-01-01 00:00:00 UTC and the count is
// seconds as a double, so a time read from a document and written again gives back the very same
// number. Conversions to and from the system clock (epoch 1970) are explicit.
struct ReferenceClock {
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<double>;
    using time_point = std::chrono::time_point<ReferenceClock>;
    static constexpr bool is_steady = false;

    // Seconds from 1970-01-01 to 2001-01-01.
    static constexpr double unixOffset = 978307200.0;

    static time_point now() noexcept { return fromSystem(std::chrono::system_clock::now()); }

    static time_point fromSystem(std::chrono::system_clock::time_point t) noexcept {
        return fromUnixSeconds(std::chrono::duration<double>(t.time_since_epoch()).count());
    }
    static std::chrono::system_clock::time_point toSystem(time_point t) noexcept {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(unixSeconds(t))));
    }
    static time_point fromUnixSeconds(double seconds) noexcept { return time_point(duration(seconds - unixOffset)); }
    static double unixSeconds(time_point t) noexcept { return t.time_since_epoch().count() + unixOffset; }
    static time_point fromReferenceSeconds(double seconds) noexcept { return time_point(duration(seconds)); }
    static double referenceSeconds(time_point t) noexcept { return t.time_since_epoch().count(); }
};

using Date = ReferenceClock::time_point;

}  // namespace velto
