/*
 * Finds the program number by reading the first 16 KiB line by line: comments and blanks are
 * removed from each block, empty blocks and blocks starting with '%' are skipped, and the first
 * block left must start with O or ':' and digits. receivedName turns that number into a file name
 * through a pattern, or a time stamp when there is none.
 */
#include "dnc/programnumber.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kv::dnc {
namespace {

constexpr std::size_t LookedAtBytes = 16 * 1024;
// Eight digits fit unsigned long even at 32 bits, so stoul cannot overflow.
constexpr std::size_t MaxDigits = 8;

// The block without its comments ("(…)" and what follows ";") and blanks.
std::string withoutComments(std::string_view line)
{
    std::string block;
    int depth = 0;
    for (char c : line) {
        // ';' ends the block only outside parentheses.
        if (c == ';' && depth == 0) break;
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
        else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\0') block += c;
    }
    return block;
}

}  // namespace

std::optional<unsigned long> programNumber(std::string_view program)
{
    program = program.substr(0, std::min(program.size(), LookedAtBytes));
    for (std::size_t start = 0; start < program.size();) {
        // For a last line without '\n', find gives npos and min clamps the end to the size.
        const std::size_t end = std::min(program.find('\n', start), program.size());
        const std::string block = withoutComments(program.substr(start, end - start));
        start = end + 1;
        if (block.empty() || block.front() == '%') continue;
        const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(block.front())));
        // The first block with anything in it decides: if it is not a number, no later block is
        // looked at.
        if (first != 'O' && first != ':') return std::nullopt;
        std::size_t digits = 1;
        while (digits < block.size() && std::isdigit(static_cast<unsigned char>(block[digits]))) ++digits;
        // "O01234(SHAFT)" gives block "O01234", digits reaches 6, and stoul("01234") is 1234; a
        // bare "O" gives nullopt.
        if (digits == 1 || digits - 1 > MaxDigits) return std::nullopt;
        return std::stoul(block.substr(1, digits - 1));
    }
    return std::nullopt;
}

std::string receivedName(std::optional<unsigned long> number, const std::string& pattern, std::time_t when)
{
    if (!number) {
        char stamp[32];
        std::tm local{};
        ::localtime_r(&when, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        return std::string("received-") + stamp + ".nc";
    }
    char digits[32];
    // At least four digits: 12 becomes "0012", while 123456 stays whole.
    std::snprintf(digits, sizeof digits, "%04lu", *number);
    std::string name = pattern;
    // Every "{number}" in the pattern is replaced, not just the first.
    for (auto at = name.find("{number}"); at != std::string::npos; at = name.find("{number}", at + 1))
        name.replace(at, 8, digits);
    return name;
}

}  // namespace kv::dnc
