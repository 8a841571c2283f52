// Decodes arbitrary bytes as a clamshell session marker. Whatever decodes must survive a write and a
// read unchanged, the two times to the very same double.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VeltoSpikeCore/ClamshellSessionMarker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velto::ClamshellSessionMarker;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ClamshellSessionMarker marker;
    try {
        marker = velto::json::decode<ClamshellSessionMarker>(input);
    } catch (const velto::JsonDecodingError&) {
        return 0;
    }
    const std::string encoded = velto::json::encode(marker);
    const auto again = velto::json::decode<ClamshellSessionMarker>(encoded);
    if (!(again == marker) || velto::json::encode(again) != encoded) {
        std::abort();
    }
    return 0;
}
