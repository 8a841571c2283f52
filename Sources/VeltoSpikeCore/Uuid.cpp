/*
 * Creates, parses and prints 16-byte UUIDs with libuuid, and adds a faster per-thread
 * pseudo-random generator whose output is shaped as a version-4 UUID.
 */
#include "VeltoSpikeCore/Uuid.hpp"

#include <uuid/uuid.h>

#include <cstring>
#include <random>

namespace velto {

Uuid Uuid::random() {
    Uuid result;
    uuid_generate_random(result.bytes_.data());
    return result;
}

Uuid Uuid::pseudoRandom() {
    // thread_local gives each thread its own generator, seeded once from eight random_device
    // draws, so no locking is needed.
    thread_local std::mt19937_64 generator = [] {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
        return std::mt19937_64(seed);
    }();
    const std::uint64_t halves[2] = {generator(), generator()};
    Uuid result;
    std::memcpy(result.bytes_.data(), halves, sizeof halves);
    result.bytes_[6] = static_cast<std::uint8_t>((result.bytes_[6] & 0x0f) | 0x40);  // version 4
    result.bytes_[8] = static_cast<std::uint8_t>((result.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return result;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Only the 36-character hyphenated form is accepted, and any other length is rejected before
    // the copy is made.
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
    // Holds 36 characters plus the terminating NUL.
    char buffer[37] = {};
    uuid_unparse_lower(bytes_.data(), buffer);
    return buffer;
}

}  // namespace velto
