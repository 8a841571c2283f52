// Feeds arbitrary bytes to the reader of `pmset -g` settings listings and checks what the line and
// field splitting under it promises: no empty line, no line break inside a line, no white space
// inside a field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VeltoSpikeCore/ClamshellSleepStatus.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace {

bool holdsLineBreak(const std::string& line) {
    return line.find_first_of("\n\r\v\f") != std::string::npos ||
           line.find("\xC2\x85") != std::string::npos || line.find("\xE2\x80\xA8") != std::string::npos ||
           line.find("\xE2\x80\xA9") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool disabled = velto::ClamshellSleepOutputParser::isSleepDisabled(input);
    if (disabled && !velto::text::containsIgnoringCase(input, "SleepDisabled")) {
        std::abort();
    }
    for (const auto& line : velto::text::nonEmptyLines(input)) {
        if (line.empty() || holdsLineBreak(line)) {
            std::abort();
        }
        for (const auto& field : velto::text::fields(line)) {
            if (field.empty() || velto::text::fields(field).size() != 1 ||
                velto::text::trimmed(field) != field) {
                std::abort();
            }
        }
    }
    return 0;
}
