#include "VeltoSpikeCore/Uuid.hpp"

#include <uuid/uuid.h>

namespace velto {

Uuid Uuid::random() {
    Uuid result;
    uuid_generate_random(result.bytes_.data());
    return result;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    const std::string terminated(text);  // uuid_parse reads a NUL-terminated string
    Uuid result;
    if (uuid_parse(terminated.c_str(), result.bytes_.data()) != 0) {
        return std::nullopt;
    }
    return result;
}

std::string Uuid::string() const {
    char buffer[37] = {};
    uuid_unparse_lower(bytes_.data(), buffer);
    return buffer;
}

}  // namespace velto
