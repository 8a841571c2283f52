/*
 * Wraps the JSON library so that parse errors and type mismatches are thrown as JsonDecodingError,
 * with messages naming the value that failed.
 */
#include "VeltoSpikeCore/Json.hpp"

namespace velto::json {

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw JsonDecodingError(std::string("invalid JSON: ") + error.what());
    }
}

// Compact output; invalid UTF-8 in strings is replaced instead of raising an error.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void typeMismatch(std::string_view what, std::string_view expected) {
    throw JsonDecodingError("value of \"" + std::string(what) + "\" is not " + std::string(expected));
}

const Json& object(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        typeMismatch(what, "an object");
    }
    return value;
}

}  // namespace velto::json
