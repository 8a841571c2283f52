// Feeds arbitrary bytes to both readers of the power-settings tool's text: the settings listing
// (lowpowermode line) and the battery report (power source phrase).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VeltoSpikeCore/LowPowerModeStatus.hpp"
#include "VeltoSpikeCore/Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto enabled = velto::LowPowerModeOutputParser::isEnabled(input);
    if (enabled && !velto::text::containsIgnoringCase(input, "lowpowermode")) {
        std::abort();
    }
    const auto source = velto::LowPowerModeOutputParser::powerSource(input);
    if (!velto::fromRawValue<velto::LowPowerModePowerSource>(velto::rawValue(source))) {
        std::abort();
    }
    return 0;
}
