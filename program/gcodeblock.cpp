#include "program/gcodeblock.h"

#include <cctype>
#include <cstdlib>

namespace kv::program {
namespace {

constexpr std::size_t MaxCommentBytes = 256;

bool macroStart(std::string_view code)
{
    for (const char* word : {"IF", "WHILE", "GOTO", "DO", "END"})
        if (code.rfind(word, 0) == 0) return true;
    return false;
}

}  // namespace

const Word* Block::find(char letter) const
{
    for (const Word& word : words)
        if (word.letter == letter) return &word;
    return nullptr;
}

std::vector<Block> readBlocks(std::string_view text, std::size_t maxBlocks, bool& more)
{
    std::vector<Block> blocks;
    more = false;
    int lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        Block block;
        block.line = lineNumber;
        // The code without comments, in upper case, blanks out.
        std::string code;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '(') {
                const std::size_t close = line.find(')', i);
                const std::string_view inside = line.substr(i + 1, (close == std::string_view::npos ? line.size() : close) - i - 1);
                if (block.comment.empty()) block.comment = std::string(inside.substr(0, MaxCommentBytes));
                if (close == std::string_view::npos) break;
                i = close;
                continue;
            }
            if (c == ';') break;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\0') continue;
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (!code.empty() && code.front() == '/') code.erase(0, 1);
        if (code.empty() || code == "%") {
            if (!block.comment.empty() && blocks.size() < maxBlocks) blocks.push_back(std::move(block));
            continue;
        }
        std::size_t from = 0;
        if (code[0] == 'N') {
            while (from + 1 < code.size() && std::isdigit(static_cast<unsigned char>(code[from + 1]))) ++from;
            ++from;
        }
        block.macro = code.find('#') != std::string::npos || macroStart(std::string_view(code).substr(from));
        if (!block.macro) {
            for (std::size_t i = 0; i < code.size();) {
                const char letter = code[i];
                if (!std::isalpha(static_cast<unsigned char>(letter)) && letter != ':') {
                    if (block.unreadable.size() < 32) block.unreadable += letter;
                    ++i;
                    continue;
                }
                std::size_t j = i + 1;
                if (j < code.size() && (code[j] == '+' || code[j] == '-')) ++j;
                bool digits = false, point = false;
                while (j < code.size() && (std::isdigit(static_cast<unsigned char>(code[j])) || (code[j] == '.' && !point))) {
                    if (code[j] == '.')
                        point = true;
                    else
                        digits = true;
                    ++j;
                }
                if (!digits) {
                    if (block.unreadable.size() < 32) block.unreadable += code.substr(i, j - i);
                    i = j;
                    continue;
                }
                Word word;
                word.letter = letter == ':' ? 'O' : letter;
                word.value = std::strtod(code.substr(i + 1, j - i - 1).c_str(), nullptr);
                word.hasPoint = point;
                block.words.push_back(word);
                i = j;
            }
        }
        if (blocks.size() >= maxBlocks) {
            more = true;
            break;
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace kv::program
