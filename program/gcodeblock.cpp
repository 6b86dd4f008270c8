/*
 * Turns one line of part-program text into a Block. BlockReader::read strips comments and blanks
 * into an upper-case code string and drops a leading block-delete slash. It flags macro statements
 * and stops there; otherwise it splits the rest into letter-and-number words and gathers anything
 * else, up to a bound, as unreadable text. The reader refills its own block and code buffer, so
 * the reference it returns holds only until the next read. Block::find gives a block's first word
 * of a letter.
 */
#include "program/gcodeblock.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace kv::program {
namespace {

// The first comment is cut to this many bytes, so one long comment cannot grow the reused block
// without end.
constexpr std::size_t MaxCommentBytes = 256;
// Unreadable text kept for one block stops at this many bytes; addUnreadable appends only the part
// that still fits.
constexpr std::size_t MaxUnreadableBytes = 32;
// Beyond this no word is a number a control takes (a kilometre in microns):
// such a word is unreadable, and all arithmetic on words stays finite.
constexpr double MaxWordValue = 1e9;

// A prefix test, since rfind from position 0 only matches at the start: "GOTO10" and "END1" match,
// while "XEND" does not.
bool macroStart(std::string_view code)
{
    for (const char* word : {"IF", "WHILE", "GOTO", "DO", "END"})
        if (code.rfind(word, 0) == 0) return true;
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void addUnreadable(std::string& unreadable, std::string_view text)
{
    // With 30 bytes already held, only the first 2 bytes of `text` are taken; once 32 are held,
    // nothing more is added.
    if (unreadable.size() < MaxUnreadableBytes) unreadable.append(text.substr(0, MaxUnreadableBytes - unreadable.size()));
}

}  // namespace

// Returns the first word with the letter, so a second word of the same letter in a block is never
// seen by callers; null when there is none.
const Word* Block::find(char letter) const
{
    for (const Word& word : words)
        if (word.letter == letter) return &word;
    return nullptr;
}

// Fills the reader's own block; the returned reference is overwritten by the next call on the same
// reader.
const Block& BlockReader::read(std::string_view line, int lineNumber)
{
    // Every field is reset here because the same block is reused from line to line.
    Block& block = block_;
    block.line = lineNumber;
    block.words.clear();
    block.comment.clear();
    block.unreadable.clear();
    block.macro = false;
    // The code without comments, in upper case, blanks out.
    std::string& code = code_;
    code.clear();
    bool commented = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A '(' opens a comment up to the next ')', or to the line's end when none follows; only
        // the first comment's text is kept, later ones are skipped.
        if (c == '(') {
            const std::size_t close = line.find(')', i);
            const std::string_view inside = line.substr(i + 1, (close == std::string_view::npos ? line.size() : close) - i - 1);
            if (!commented) block.comment.assign(inside.substr(0, MaxCommentBytes));
            commented = true;
            if (close == std::string_view::npos) break;
            i = close;
            continue;
        }
        if (c == ';') break;
        // Blanks, tabs, CR and NUL are dropped everywhere, so "G 01 X 5" reads as "G01X5".
        if (c == ' ' || c == '\t' || c == '\r' || c == '\0') continue;
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string_view rest(code);
    // A block-delete slash is dropped, and the block is read as if it always runs.
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // An empty line, or one holding only a tape mark, gives a block with no words, no macro flag
    // and no unreadable text.
    if (rest.empty() || rest == "%") return block;
    std::size_t from = 0;
    // Skips a sequence number so that a keyword after it is still seen: for "N10IF", `from` ends
    // at 3, on the 'I'.
    if (rest[0] == 'N') {
        while (from + 1 < rest.size() && isDigit(rest[from + 1])) ++from;
        ++from;
    }
    // A '#' anywhere makes the whole line a macro statement, and none of its words are read.
    block.macro = rest.find('#') != std::string_view::npos || macroStart(rest.substr(from));
    if (block.macro) return block;
    for (std::size_t i = 0; i < rest.size();) {
        const char letter = rest[i];
        // Anything that cannot start a word, such as a stray digit or '.', goes to the unreadable
        // text one character at a time.
        if (!std::isalpha(static_cast<unsigned char>(letter)) && letter != ':') {
            addUnreadable(block.unreadable, rest.substr(i, 1));
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        const bool negative = j < rest.size() && rest[j] == '-';
        // The sign is skipped before conversion because from_chars takes no leading '+'; a '-' is
        // remembered and applied afterwards.
        if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
        const std::size_t numberStart = j;
        bool digits = false, point = false;
        // Takes digits and at most one point, so "X1.2.3" gives the word X1.2, and ".3" then goes
        // to the unreadable text.
        while (j < rest.size() && (isDigit(rest[j]) || (rest[j] == '.' && !point))) {
            if (rest[j] == '.')
                point = true;
            else
                digits = true;
            ++j;
        }
        // A letter with no digits, such as "X" or "X-.", is unreadable together with its sign and
        // point.
        if (!digits) {
            addUnreadable(block.unreadable, rest.substr(i, j - i));
            i = j;
            continue;
        }
        Word word;
        // A ':' opening a program number is stored as the letter O, so startsProgram sees both
        // forms alike.
        word.letter = letter == ':' ? 'O' : letter;
        const auto [end, error] = std::from_chars(rest.data() + numberStart, rest.data() + j, word.value);
        // Rejects a number that does not convert in full or whose size is over 1e9, such as
        // X2000000000, so no word carries a huge value.
        if (error != std::errc() || end != rest.data() + j || !(std::abs(word.value) <= MaxWordValue)) {
            addUnreadable(block.unreadable, rest.substr(i, j - i));
            i = j;
            continue;
        }
        if (negative) word.value = -word.value;
        word.hasPoint = point;
        block.words.push_back(word);
        i = j;
    }
    return block;
}

}  // namespace kv::program
