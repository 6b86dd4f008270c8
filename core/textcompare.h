// Two versions of a part program line by line, for a side-by-side view:
// which lines stayed, which changed, which are only on one side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct ProgramText {
    bool binary = false;
    // Each line as text (code page 1251 read as such, UTF-8 kept), without
    // its line end, control characters made visible.
    std::vector<std::string> lines;
};

// A file's bytes as the lines of a part program, or binary: a NUL byte, or
// more than a few control characters that are no line ends or tabs.
ProgramText programText(std::string_view bytes);

struct LinePair {
    enum class Kind { Same, Changed, OnlyLeft, OnlyRight };
    Kind kind = Kind::Same;
    int left = -1;   // line index on the left, -1: none
    int right = -1;  // line index on the right, -1: none
};

// The rows of a side-by-side view: lines in order, each side's removed and
// added lines paired as changed where they meet. `maxSteps` bounds the work
// on two texts that share little: past it, what is left of a region is shown
// as changed as a whole rather than matched line by line.
std::vector<LinePair> compareLines(const std::vector<std::string>& left, const std::vector<std::string>& right,
                                   std::int64_t maxSteps = 50'000'000);

}  // namespace kv
