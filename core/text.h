// Conversions between the program's UTF-8 text and code page 1251, the
// encoding of the settings file, the digest input, command bytes and the
// update package header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Every byte of code page 1251 has a character, so decoding cannot fail.
std::string cp1251ToUtf8(std::string_view bytes);

// nullopt when the text holds a character that code page 1251 lacks.
std::optional<std::string> utf8ToCp1251(std::string_view text);

bool isValidUtf8(std::string_view bytes);

// Bytes that form valid UTF-8 are taken as UTF-8, others as code page 1251.
std::string bytesToUtf8(std::string_view bytes);

// Number of characters (code points) in valid UTF-8 text.
std::size_t utf8Length(std::string_view text);

// The first `count` characters of valid UTF-8 text.
std::string utf8Prefix(std::string_view text, std::size_t count);

std::string trimBlanks(std::string_view text);

// Text from outside (a server's reply, a file name, a journal field) made
// safe to show on a terminal or in a list: bytes that are not UTF-8 are read
// as code page 1251, C0 controls become their visible symbols (U+2400 + code,
// DEL U+2421) and C1 controls their code ("<U+009B>"), so none of them can
// move the cursor, retitle a terminal or hide what follows. Line feeds are
// kept when asked, for a message of several lines.
enum class LineBreaks { MakeVisible, Keep };
std::string visibleText(std::string_view text, LineBreaks lineBreaks = LineBreaks::MakeVisible);

// "1 байт", "3 байта", "5 байт", "22 байта": a count of bytes with the word
// in its Russian plural form.
std::string bytesCountText(std::int64_t count);

// At most `maxBytes` of valid UTF-8 text, cut at a character boundary and
// marked with how much was left out.
std::string boundedText(std::string_view text, std::size_t maxBytes);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Bytes as lower-case hexadecimal, two digits a byte, and back (digits of
// either case; a last odd digit is left out).
std::string hexText(std::string_view bytes);
std::string bytesOfHexText(std::string_view hex);

// Lower case for Latin and Cyrillic letters; other characters unchanged.
std::string foldCase(std::string_view text);

}  // namespace kv
