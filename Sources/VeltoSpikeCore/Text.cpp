/*
 * Unicode-aware text helpers built on ICU. Each splitter and trimmer first repairs the input with
 * decodeUtf8Lossy, then walks it one code point at a time through forEachCodePoint. That walker
 * reports each code point with its byte range, so pieces are cut out of the repaired string by
 * offset. Line splitting recognises the Unicode line-break characters and treats CR LF as a single
 * break, while fields and trimming use ICU's whitespace property. The case-insensitive comparisons
 * fold both sides with ICU case folding and then compare the bytes.
 */
#include "VeltoSpikeCore/Text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto::text {
namespace {

// Iterates the code points of (lossily decoded) UTF-8 text with their byte ranges.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c = 0;
        // U8_NEXT always advances offset by at least one byte and sets c negative for an
        // ill-formed sequence, so the loop always ends and visit still sees the byte range that
        // was skipped.
        U8_NEXT(bytes, offset, length, c);
        visit(c, static_cast<size_t>(start), static_cast<size_t>(offset));
    }
}

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    forEachCodePoint(bytes, [&](UChar32 c, size_t start, size_t end) {
        // Well-formed code points are copied byte for byte, and each sequence U8_NEXT rejects
        // becomes the same three bytes, so the reserve is only a hint when substitutions make the
        // output longer.
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, end - start));
        }
    });
    return out;
}

std::vector<std::string> nonEmptyLines(std::string_view input) {
    const std::string text = decodeUtf8Lossy(input);
    std::vector<std::string> lines;
    size_t lineStart = 0;
    bool previousWasCarriageReturn = false;
    forEachCodePoint(text, [&](UChar32 c, size_t start, size_t end) {
        if (isLineBreak(c)) {
            // Empty lines are dropped, because a break that follows another leaves start equal to
            // lineStart. For a, CR, LF, CR, LF, b this yields just a and b, and each line keeps
            // its own spaces.
            const bool crlfContinuation = previousWasCarriageReturn && c == 0x0A;
            if (!crlfContinuation && start > lineStart) {
                lines.emplace_back(text.substr(lineStart, start - lineStart));
            }
            lineStart = end;
        }
        previousWasCarriageReturn = c == 0x0D;
    });
    // Text after the last break is a line too, so input without a trailing break still gives its
    // final line.
    if (lineStart < text.size()) {
        lines.emplace_back(text.substr(lineStart));
    }
    return lines;
}

std::vector<std::string> fields(std::string_view input) {
    const std::string text = decodeUtf8Lossy(input);
    std::vector<std::string> result;
    size_t fieldStart = std::string::npos;
    forEachCodePoint(text, [&](UChar32 c, size_t start, size_t) {
        const bool space = u_isUWhiteSpace(c) != 0;
        // Runs of whitespace collapse, and leading or trailing whitespace makes no empty field:
        // two spaces, a, two spaces, b give [a, b]. Empty or all-whitespace input gives an empty
        // vector.
        if (space && fieldStart != std::string::npos) {
            result.emplace_back(text.substr(fieldStart, start - fieldStart));
            fieldStart = std::string::npos;
        } else if (!space && fieldStart == std::string::npos) {
            fieldStart = start;
        }
    });
    // A field that runs to the end of the text has no closing whitespace to flush it, so it is
    // added here.
    if (fieldStart != std::string::npos) {
        result.emplace_back(text.substr(fieldStart));
    }
    return result;
}

std::string trimmed(std::string_view input) {
    const std::string text = decodeUtf8Lossy(input);
    size_t first = std::string::npos;
    size_t last = 0;
    forEachCodePoint(text, [&](UChar32 c, size_t start, size_t end) {
        if (u_isUWhiteSpace(c) == 0) {
            if (first == std::string::npos) {
                first = start;
            }
            // last tracks the end of the latest non-whitespace code point, so whitespace inside
            // the text survives and trailing whitespace does not. Empty or all-whitespace input
            // leaves first at npos and returns an empty string.
            last = end;
        }
    });
    return first == std::string::npos ? std::string() : text.substr(first, last - first);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The default full folding can change the length of the text: sharp s folds to ss, so Straße
    // and STRASSE compare equal.
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return caseFolded(a) == caseFolded(b); }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    // An empty needle is found at offset 0, so it matches every haystack.
    return caseFolded(haystack).find(caseFolded(needle)) != std::string::npos;
}

}  // namespace velto::text
