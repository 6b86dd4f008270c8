// What a part program says of itself, read as an ISO/Fanuc-style control
// reads it: its number and first comment, its blocks, the tools it calls,
// where it moves (at feed and at rapid), how far and how long, and what
// looks wrong. Macro statements are not evaluated: the path after the first
// one is marked uncertain, never guessed.
#pragma once

#include "program/toolpath.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::program {

// What the control the program runs on is like.
struct MachineSettings {
    // A lathe: the XZ plane, X as a diameter, U and W incremental X and Z.
    bool lathe = false;
    // A dimension written without a decimal point counts this many
    // millimetres a unit (the least input increment); 1 for whole millimetres.
    double leastIncrement = 0.001;
    double rapidMmPerMin = 10000;
    double toolChangeSeconds = 5;
    // An arc whose start and end lie farther apart from its centre than this.
    double arcToleranceMm = 0.01;
    // The travel, per axis X, Y, Z; none where not set.
    std::array<std::optional<std::pair<double, double>>, 3> travel{};
};

struct Extents {
    bool empty = true;
    std::array<double, 3> min{}, max{};
    void add(const std::array<double, 3>& point);
};

struct ToolCall {
    int tool = 0;
    int line = 0;  // the block's line in the file, from 1
};

struct Warning {
    int line = 0;
    std::string text;  // outside text in it is made visible and bounded
};

struct Facts {
    std::optional<unsigned long> number;
    std::string firstComment;
    std::int64_t bytes = 0;
    int blocks = 0;
    std::vector<ToolCall> tools;
    Extents feedExtents, rapidExtents;
    double feedLengthMm = 0, rapidLengthMm = 0;
    double seconds = 0;
    bool ends = false;  // M02 or M30 reached
    // Where the path stops being known (a macro statement, or too many
    // blocks run through subprograms), and why; 0 when it is known throughout.
    int uncertainFromLine = 0;
    std::string uncertainWhy;
    std::vector<Warning> warnings;
    std::vector<std::string> notes;  // what was drawn other than as written (G28, cutter compensation, …)
};

// Another program by its number (a subprogram in another file); nullopt
// when there is none.
using ProgramLookup = std::function<std::optional<std::string>(unsigned long number)>;

// With `path`, the segments are kept there too (true geometry: X a radius
// on a lathe).
Facts programFacts(std::string_view text, const MachineSettings& machine = MachineSettings(), const ProgramLookup& lookup = nullptr,
                   Toolpath* path = nullptr);

// The facts as the operator reads them, one line each.
std::vector<std::string> factsText(const Facts& facts);

}  // namespace kv::program
