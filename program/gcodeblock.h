// A part program's text as blocks of words, as an ISO/Fanuc-style control
// reads it: tape marks, comments "( )" and ";", block delete "/", words of a
// letter and a number. Macro statements (#, IF, WHILE, GOTO, DO, END) are
// recognised, not read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::program {

struct Word {
    char letter = 0;
    double value = 0;
    bool hasPoint = false;
};

struct Block {
    int line = 0;  // in the file, from 1
    std::vector<Word> words;
    std::string comment;  // the first comment's text, as written
    bool macro = false;
    // Text that is no word (a letter without a number, a stray character).
    std::string unreadable;

    const Word* find(char letter) const;
};

// Every block of the text with something in it (tape marks and empty lines
// left out). At most `maxBlocks` are kept; `more` says whether there were more.
std::vector<Block> readBlocks(std::string_view text, std::size_t maxBlocks, bool& more);

}  // namespace kv::program
