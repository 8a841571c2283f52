#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/RawValue.hpp"

namespace velto {

// Ordered JSON: keys are written in the order the encoder adds them, so encoding one record twice
// always gives the same bytes.
using Json = nlohmann::ordered_json;

// A document or value that does not have the expected form. what() names the offending key.
class JsonDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

// Parses UTF-8 text; any syntax error or invalid UTF-8 is a JsonDecodingError.
Json parse(std::string_view text);

// Compact text (no insignificant white space); invalid UTF-8 in strings is replaced.
std::string dump(const Json& value);

// Records take part by declaring `Json toJson() const` and `static T fromJson(const Json&)`.
template <typename T>
concept JsonRecord = requires(const T& t, const Json& j) {
    { t.toJson() } -> std::same_as<Json>;
    { T::fromJson(j) } -> std::same_as<T>;
};

// Types that can only be read (an older form that is never written) declare just fromJson.
template <typename T>
concept JsonDecodable = requires(const Json& j) {
    { T::fromJson(j) } -> std::same_as<T>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsSet : std::false_type {};
template <typename T>
struct IsSet<std::set<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void typeMismatch(std::string_view what, std::string_view expected);

// Converts one JSON value to T, strictly: a Boolean only from true/false, an integer only from an
// integral number that fits, a string only from a string, an enum only from one of its raw values,
// a date from a number of seconds since 2001-01-01. `what` names the value in the error.
template <typename T>
T to(const Json& value, std::string_view what);

template <typename T>
Json from(const T& value);

// Reads a required key of an object: missing or null is an error.
template <typename T>
T required(const Json& object, std::string_view key);

// Reads an optional key of an object: missing or null gives nullopt; a present value must convert.
template <typename T>
std::optional<T> optional(const Json& object, std::string_view key);

// Requires that `value` is an object (the whole document or a nested one).
const Json& object(const Json& value, std::string_view what);

// Writes `value` under `key` unless it is absent.
template <typename T>
void putOptional(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) {
        object[std::string(key)] = from(*value);
    }
}

// Encodes a record into compact bytes, and decodes one from bytes.
template <JsonRecord T>
std::string encode(const T& value) {
    return dump(value.toJson());
}
template <JsonRecord T>
T decode(std::string_view text) {
    return T::fromJson(parse(text));
}

// ---- implementation ----

template <typename T>
T to(const Json& value, std::string_view what) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            typeMismatch(what, "a Boolean");
        }
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (value.is_number_integer()) {
            if (value.is_number_unsigned()) {
                const auto v = value.get<std::uint64_t>();
                if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    typeMismatch(what, "an integer in range");
                }
                return static_cast<T>(v);
            }
            const auto v = value.get<std::int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                    typeMismatch(what, "an integer in range");
                }
            } else {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
                    typeMismatch(what, "an integer in range");
                }
            }
            return static_cast<T>(v);
        }
        if (value.is_number_float()) {
            // An integral number written with a fraction part (5.0) is still that integer.
            const double d = value.get<double>();
            if (std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                d < std::ldexp(1.0, std::numeric_limits<T>::digits)) {
                return static_cast<T>(d);
            }
        }
        typeMismatch(what, "an integer");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) {
            typeMismatch(what, "a number");
        }
        // A number too large for a double (1e400) parses as infinity, which no document can hold.
        const T result = value.get<T>();
        if (!std::isfinite(result)) {
            typeMismatch(what, "a finite number");
        }
        return result;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            typeMismatch(what, "a string");
        }
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, Date>) {
        return ReferenceClock::fromReferenceSeconds(to<double>(value, what));
    } else if constexpr (RawValueEnum<T>) {
        if (!value.is_string()) {
            typeMismatch(what, "a string raw value");
        }
        const auto result = fromRawValue<T>(value.get_ref<const std::string&>());
        if (!result) {
            typeMismatch(what, "a known raw value");
        }
        return *result;
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        if (!value.is_array()) {
            typeMismatch(what, "an array");
        }
        T result;
        for (const auto& element : value) {
            if constexpr (IsVector<T>::value) {
                result.push_back(to<typename T::value_type>(element, what));
            } else {
                result.insert(to<typename T::value_type>(element, what));
            }
        }
        return result;
    } else if constexpr (IsOptional<T>::value) {
        if (value.is_null()) {
            return std::nullopt;
        }
        return to<typename T::value_type>(value, what);
    } else if constexpr (JsonDecodable<T>) {
        return T::fromJson(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON conversion for this type");
    }
}

template <typename T>
Json from(const T& value) {
    if constexpr (std::is_same_v<T, Date>) {
        return ReferenceClock::referenceSeconds(value);
    } else if constexpr (RawValueEnum<T>) {
        return std::string(rawValue(value));
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        Json array = Json::array();
        for (const auto& element : value) {
            array.push_back(from(element));
        }
        return array;
    } else if constexpr (IsOptional<T>::value) {
        return value ? from(*value) : Json(nullptr);
    } else if constexpr (JsonRecord<T>) {
        return value.toJson();
    } else {
        return Json(value);
    }
}

template <typename T>
T required(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        throw JsonDecodingError("missing required key \"" + std::string(key) + "\"");
    }
    return to<T>(*it, key);
}

template <typename T>
std::optional<T> optional(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    return to<T>(*it, key);
}

}  // namespace json
}  // namespace velto
