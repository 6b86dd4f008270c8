/*
 * Converts text between UTF-8 and code page 1251 and shapes it for display and comparison. A
 * hand-written decoder, decodeUtf8, feeds forEachCharacter, which walks the text and hands each
 * code point, or each byte outside valid UTF-8, to callbacks that can stop the walk; the validity
 * test, the conversion to code page 1251, visibleText and foldCase are all built on it. Poco's
 * Windows1251Encoding supplies the code page's character map and Poco's UTF8Encoding encodes code
 * points back into bytes.
 */
#include "core/text.h"

#include <Poco/UTF8Encoding.h>
#include <Poco/Unicode.h>
#include <Poco/Windows1251Encoding.h>

namespace kv {
namespace {

const Poco::Windows1251Encoding& cp1251()
{
    // Built once on first use and shared by every conversion after it.
    static const Poco::Windows1251Encoding encoding;
    return encoding;
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, 0 when invalid.
int decodeUtf8(std::string_view text, std::size_t pos, int& codePoint)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const unsigned char lead = bytes[0];
    int length = 0;
    int value = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, which also keeps the loop below within
    // the text.
    if (left < static_cast<std::size_t>(length)) return 0;
    for (int i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF) return 0;
    codePoint = value;
    return length;
}

void appendUtf8(std::string& out, int codePoint)
{
    unsigned char buffer[4];
    static const Poco::UTF8Encoding utf8;
    const int length = utf8.convert(codePoint, buffer, sizeof buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Calls onCharacter(codePoint) for each character and onInvalid(byte) for
// each byte that is not part of valid UTF-8; stops when either returns false.
template <typename OnCharacter, typename OnInvalid>
bool forEachCharacter(std::string_view text, OnCharacter onCharacter, OnInvalid onInvalid)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        int codePoint = 0;
        const int length = decodeUtf8(text, pos, codePoint);
        const bool goOn = length == 0 ? onInvalid(text[pos]) : onCharacter(codePoint);
        if (!goOn) return false;
        // An invalid byte advances one position only, so decoding resumes at the very next byte
        // instead of skipping the whole sequence its lead claimed.
        pos += length == 0 ? 1 : static_cast<std::size_t>(length);
    }
    return true;
}

// Appends the code page 1251 byte of a character; false when there is none.
bool appendCp1251(std::string& out, int codePoint)
{
    unsigned char byte = 0;
    // ASCII passes as itself without consulting the code page.
    if (codePoint < 0x80) {
        byte = static_cast<unsigned char>(codePoint);
    } else if (cp1251().convert(codePoint, &byte, 1) != 1) {
        return false;
    }
    out.push_back(static_cast<char>(byte));
    return true;
}

}  // namespace

std::string cp1251ToUtf8(std::string_view bytes)
{
    const auto& map = cp1251().characterMap();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        const int codePoint = map[byte];
        // 0x98 is unassigned in code page 1251; keep it as its C1 control.
        appendUtf8(out, codePoint >= 0 ? codePoint : byte);
    }
    return out;
}

std::optional<std::string> utf8ToCp1251(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const bool complete = forEachCharacter(
        text, [&](int codePoint) { return appendCp1251(out, codePoint); }, [](char) { return false; });
    if (!complete) return std::nullopt;
    return out;
}

bool isValidUtf8(std::string_view bytes)
{
    return forEachCharacter(
        bytes, [](int) { return true; }, [](char) { return false; });
}

std::string bytesToUtf8(std::string_view bytes)
{
    // Valid UTF-8 is returned unchanged; otherwise every byte is decoded as code page 1251,
    // including bytes that formed UTF-8 sequences.
    return isValidUtf8(bytes) ? std::string(bytes) : cp1251ToUtf8(bytes);
}

std::string visibleText(std::string_view text, LineBreaks lineBreaks)
{
    // bytesToUtf8 always yields valid UTF-8, so the walk below meets only characters.
    const std::string utf8 = bytesToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    forEachCharacter(
        utf8,
        [&](int codePoint) {
            if (codePoint == '\n' && lineBreaks == LineBreaks::Keep) {
                out.push_back('\n');
            } else if (codePoint < 0x20) {
                // Example: ESC (0x1B) becomes U+241B and a tab U+2409; a line feed becomes U+240A
                // unless Keep is asked for.
                appendUtf8(out, 0x2400 + codePoint);
            } else if (codePoint == 0x7F) {
                appendUtf8(out, 0x2421);
            } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
                static const char* const Hex = "0123456789ABCDEF";
                out += "<U+00";
                out.push_back(Hex[codePoint >> 4]);
                out.push_back(Hex[codePoint & 0xF]);
                out.push_back('>');
            } else {
                appendUtf8(out, codePoint);
            }
            return true;
        },
        [](char) { return true; });
    return out;
}

std::string bytesCountText(std::int64_t count)
{
    // Only the last two digits of the magnitude decide: 22 gives "байта", 12 through 14 give
    // "байт", 104 gives "байта".
    const std::int64_t lastTwo = (count < 0 ? -count : count) % 100;
    const std::int64_t last = lastTwo % 10;
    const bool few = last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14);
    return std::to_string(count) + (few ? " байта" : " байт");
}

std::string boundedText(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "… [обрезано: ещё " + std::to_string(text.size() - cut) + " байт]";
}

std::size_t utf8Length(std::string_view text)
{
    std::size_t count = 0;
    // Counts bytes that are not continuation bytes (10xxxxxx), one for each character of valid
    // UTF-8.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string utf8Prefix(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if ((c & 0xC0) != 0x80) {
            // Returns at the lead byte of the character after the last kept one, so that
            // character's continuation bytes stay in; a count of 0 gives empty text.
            if (seen == count) return std::string(text.substr(0, pos));
            ++seen;
        }
    }
    return std::string(text);
}

std::string trimBlanks(std::string_view text)
{
    // Only spaces and tabs count as blanks; carriage returns and other whitespace stay.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string foldCase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each character is lowered through Poco's Unicode tables and encoded again; bytes that are
    // not valid UTF-8 are copied unchanged, so folding drops nothing.
    forEachCharacter(
        text,
        [&](int codePoint) {
            appendUtf8(out, Poco::Unicode::toLower(codePoint));
            return true;
        },
        [&](char byte) {
            out.push_back(byte);
            return true;
        });
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Compares folded copies, so "Ключ" and "КЛЮЧ" match.
    return foldCase(a) == foldCase(b);
}

std::string hexText(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string bytesOfHexText(std::string_view hex)
{
    const auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    // The loop runs while a full pair remains, so "abc" gives the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return bytes;
}

}  // namespace kv
