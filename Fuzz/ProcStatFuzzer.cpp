// Stat lines carry a name that each process picks for itself: whatever the bytes, the parser stays
// inside the line and gives a name of valid UTF-8, cut after 32 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VeltoSpikeCore/ProcFileSystem.hpp"
#include "VeltoSpikeCore/Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const velto::ProcFileSystem proc("/nonexistent-proc-root");
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto snapshot = proc.parseStat(line);
    if (snapshot) {
        if (velto::text::decodeUtf8Lossy(snapshot->name) != snapshot->name ||
            snapshot->name.size() > 32 * 3 || snapshot->startTimeMicroseconds >= 1000000) {
            std::abort();
        }
    }
    return 0;
}
