/*
 * Exercises the Json helpers through a small Sample record whose toJson and fromJson use the
 * json:: putters and readers, then round-trips it with encode and decode. The tests check several
 * rules: absent optionals are left out and read back as absent. Missing or null required keys, and
 * any wrongly typed, out-of-range, truncated or invalid UTF-8 input, make decode throw
 * JsonDecodingError. Integer conversion is strict about range and fractions. Dates travel as
 * reference-clock seconds without loss. Dump is compact, keeps insertion order and repairs bad
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/Json.hpp"

namespace velto {
namespace {

enum class Shade { light, dark };
// The Shade argument only selects this overload. The tests show that json::from and
// json::required<Shade> write and read the enum as exactly these strings, so any spelling not in
// the table, such as "Light" or "grey", fails to decode.
constexpr std::array<std::pair<Shade, std::string_view>, 2> rawValueTable(Shade) {
    return {{{Shade::light, "light"}, {Shade::dark, "dark"}}};
}

struct Sample {
    std::string name;
    std::optional<std::int64_t> count;
    Shade shade = Shade::light;
    Date at;

    // Defaulted equality lets the round-trip tests compare a decoded record with the original in
    // one assertion.
    bool operator==(const Sample&) const = default;
    Json toJson() const {
        Json j = Json::object();
        j["name"] = name;
        // When count is nullopt the key is left out entirely rather than written as null, as the
        // test on encode(absent) shows.
        json::putOptional(j, "count", count);
        j["shade"] = json::from(shade);
        j["at"] = json::from(at);
        return j;
    }
    static Sample fromJson(const Json& j) {
        // Rejects a non-object document before any key is read, which is why the `[]` document in
        // the wrong-types list fails.
        json::object(j, "sample");
        // A braced list is evaluated left to right, so keys are read in member order and the first
        // bad key in that order is the one that throws.
        return {json::required<std::string>(j, "name"), json::optional<std::int64_t>(j, "count"),
                json::required<Shade>(j, "shade"), json::required<Date>(j, "at")};
    }
};

TEST(Json, RecordRoundTripLeavesAbsentOptionalOut) {
    const Sample present{"a", 7, Shade::dark, ReferenceClock::fromReferenceSeconds(1.5)};
    // Keys appear in toJson's insertion order, and the Date is written as a bare number of seconds
    // (1.5 here).
    EXPECT_EQ(json::encode(present), R"({"name":"a","count":7,"shade":"dark","at":1.5})");
    EXPECT_EQ(json::decode<Sample>(json::encode(present)), present);

    const Sample absent{"b", std::nullopt, Shade::light, ReferenceClock::fromReferenceSeconds(0)};
    // No "count" substring at all means the absent optional is not even emitted as null.
    EXPECT_EQ(json::encode(absent).find("count"), std::string::npos);
    EXPECT_EQ(json::decode<Sample>(json::encode(absent)), absent);
}

TEST(Json, MissingOrNullOptionalReadsAsAbsent) {
    // A missing key and an explicit null both decode to nullopt for an optional member.
    EXPECT_EQ(json::decode<Sample>(R"({"name":"x","shade":"light","at":0})").count, std::nullopt);
    EXPECT_EQ(json::decode<Sample>(R"({"name":"x","count":null,"shade":"light","at":0})").count,
              std::nullopt);
}

TEST(Json, MissingOrNullRequiredKeyFailsNamingTheKey) {
    // One document lacks "name" and one has it as null; both must fail with the quoted key in the
    // message.
    for (const char* text : {R"({"shade":"light","at":0})", R"({"name":null,"shade":"light","at":0})"}) {
        try {
            json::decode<Sample>(text);
            // ADD_FAILURE instead of FAIL so the loop goes on to the next document.
            ADD_FAILURE() << text;
        } catch (const JsonDecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("\"name\""), std::string::npos) << error.what();
        }
    }
}

TEST(Json, WrongTypesFailTheWholeDecode) {
    // Each document is otherwise valid and breaks exactly one rule, so each throw can be traced to
    // that rule.
    const std::vector<std::string> documents{
        R"([])",                                                                // not an object
        R"({"name":5,"shade":"light","at":0})",                                 // number for a string
        R"({"name":"x","count":"5","shade":"light","at":0})",                   // string for an integer
        R"({"name":"x","count":5.5,"shade":"light","at":0})",                   // fraction for an integer
        R"({"name":"x","count":true,"shade":"light","at":0})",                  // Boolean for an integer
        R"({"name":"x","count":18446744073709551615,"shade":"light","at":0})",  // beyond int64
        R"({"name":"x","shade":"Light","at":0})",             // raw values are case-sensitive
        R"({"name":"x","shade":"grey","at":0})",              // unknown raw value
        R"({"name":"x","shade":1,"at":0})",                   // number for a raw value
        R"({"name":"x","shade":"light","at":"2001-01-01"})",  // date must be a number
        R"({"name":"x","shade":"light","at":1e400})",         // not a finite number
        R"({"name":"x","shade":"light","at":0)",              // truncated
        "{\"name\":\"\xff\",\"shade\":\"light\",\"at\":0}",   // invalid UTF-8
    };
    for (const auto& text : documents) {
        EXPECT_THROW(json::decode<Sample>(text), JsonDecodingError) << text;
    }
}

TEST(Json, IntegersConvertStrictlyWithinRange) {
    // The int32 maximum is accepted, and one past either end is rejected instead of wrapping.
    EXPECT_EQ(json::to<std::int32_t>(Json(2147483647), "v"), 2147483647);
    EXPECT_THROW(json::to<std::int32_t>(Json(2147483648LL), "v"), JsonDecodingError);
    EXPECT_THROW(json::to<std::int32_t>(Json(-2147483649LL), "v"), JsonDecodingError);
    // A negative value is not reinterpreted as a huge unsigned one.
    EXPECT_THROW(json::to<std::uint64_t>(Json(-1), "v"), JsonDecodingError);
    EXPECT_EQ(json::to<std::uint64_t>(Json::parse("18446744073709551615"), "v"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::to<std::int64_t>(Json::parse("5.0"), "v"), 5);  // an integral number with a fraction part
    // 9.3e18 is integral but above the int64 maximum of about 9.22e18, so it is rejected.
    EXPECT_THROW(json::to<std::int64_t>(Json::parse("9.3e18"), "v"), JsonDecodingError);
    // The integer 1 is not accepted as a Boolean.
    EXPECT_THROW(json::to<bool>(Json(1), "v"), JsonDecodingError);
    // One wrongly typed element fails the whole vector.
    EXPECT_THROW(json::to<std::vector<std::string>>(Json::parse(R"(["a",1])"), "v"), JsonDecodingError);
}

TEST(Json, DatesAreSecondsSince2001AndRoundTripExactly) {
    // 2001-01-01 00:00:00 UTC is 978307200 in Unix time.
    const Date reference = json::to<Date>(Json(0), "at");
    EXPECT_EQ(ReferenceClock::unixSeconds(reference), 978307200.0);
    EXPECT_EQ(ReferenceClock::toSystem(reference).time_since_epoch(), std::chrono::seconds(978307200));

    // These values cover a sub-microsecond fraction, a tiny negative, a non-terminating third and
    // a value past 32-bit range. Exact equality after dump and parse means the text carries enough
    // digits to restore the same double.
    for (const double seconds : {0.1, 787654321.123456789, -1.0e-9, 1.0 / 3.0, 3.0e9 + 0.000123}) {
        const Date at = ReferenceClock::fromReferenceSeconds(seconds);
        const std::string text = json::dump(json::from(at));
        EXPECT_EQ(ReferenceClock::referenceSeconds(json::to<Date>(json::parse(text), "at")), seconds) << text;
    }
}

TEST(Json, DumpIsCompactAndRepairsInvalidUtf8InStrings) {
    Json j = Json::object();
    j["b"] = "x\xffy";
    j["a"] = Json::array({1, 2});
    // The invalid byte becomes the UTF-8 replacement character (EF BF BD), and "b" staying ahead
    // of "a" shows the keys are not sorted.
    EXPECT_EQ(json::dump(j), "{\"b\":\"x\xEF\xBF\xBDy\",\"a\":[1,2]}");  // insertion order kept
}

}  // namespace
}  // namespace velto
