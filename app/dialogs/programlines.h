// A part program's text as numbered rows, one a line: only the rows asked
// for are read and made into text, so a program of a million lines shows at
// once and a program in a file is not held (where every 64th line begins is
// kept). Control characters are shown, long lines cut.
#pragma once

#include "program/programtext.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class ProgramLines {
public:
    explicit ProgramLines(std::unique_ptr<kv::program::ProgramText> text);
    int rows() const { return rows_; }
    // The longest row's length in characters, as shown.
    int widestRow() const { return widest_; }
    // Row `row` (from 0) as shown: its number, then its text.
    QString row(int row);

    static constexpr std::size_t MaxShownLineBytes = 400;

private:
    static constexpr int Stride = 64;
    // Where the line `row` begins.
    std::uint64_t startOf(int row);

    std::unique_ptr<kv::program::ProgramText> text_;
    int rows_ = 0;
    int widest_ = 0;
    std::vector<std::uint64_t> starts_;  // where every Stride-th line begins
    // The last row found, to go on from when the next is asked (as a view
    // asks for the rows it paints, one after the other).
    int lastRow_ = -1;
    std::uint64_t lastStart_ = 0;
};
