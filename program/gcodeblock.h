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
    // Code to run (words, a macro statement, or something unreadable).
    bool hasCode() const { return macro || !words.empty() || !unreadable.empty(); }
    // Worth keeping: code, or a comment of its own.
    bool hasSomething() const { return hasCode() || !comment.empty(); }
    // Starts a program: its first word is a program number.
    bool startsProgram() const { return !words.empty() && words.front().letter == 'O'; }
};

// Reads one line at a time into the same block, so that reading a long
// program allocates nothing a block.
class BlockReader {
public:
    const Block& read(std::string_view line, int lineNumber);

private:
    Block block_;
    std::string code_;
};

}  // namespace kv::program
