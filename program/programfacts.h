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
#include <memory>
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

class ProgramText;

// With `path`, the segments are kept there too (true geometry: X a radius
// on a lathe). The text is read as it is run, so a program in a file
// (`TextInFile`) is never held whole.
Facts programFacts(std::unique_ptr<ProgramText> text, const MachineSettings& machine = MachineSettings(), const ProgramLookup& lookup = nullptr,
                   Toolpath* path = nullptr);
Facts programFacts(std::string_view text, const MachineSettings& machine = MachineSettings(), const ProgramLookup& lookup = nullptr,
                   Toolpath* path = nullptr);

// The control's state before a block of the main program, as a restart
// there needs it.
struct BlockState {
    int line = 0;                 // the block's line in the file
    std::size_t blockIndex = 0;   // among the blocks with something in them
    std::array<double, 3> position{};  // where the tool is (mm; X a diameter on a lathe)
    bool inch = false, absolute = true;
    int plane = 17;
    int workOffset = 54;
    int motion = 0;               // 0 G00, 1 G01, 2 G02, 3 G03
    int tool = 0;                 // the tool in the spindle
    int lengthOffset = 0;         // G43 H…; 0 none
    double rpm = 0;
    int spindle = 5;              // 3, 4 or 5
    int coolant = 9;              // 7, 8 or 9
    double feed = 0;              // as written (mm or inch a minute)
    bool feedPerRev = false;
    bool inCycle = false;         // a canned cycle is active
    bool endsCycle = false;       // the block itself ends it (G80, or a motion of its own)
    bool endsCompensation = false;  // the block itself has G40
    bool compensation = false;    // G41/G42 is active
    bool inSubprogram = false;
    std::optional<unsigned long> number;
};

// The state before every block of the main program, in order, until the
// program ends or its path is no longer known (the second value: the line
// where it stopped being known, 0 when it did not).
std::pair<std::vector<BlockState>, int> blockStates(std::string_view text, const MachineSettings& machine = MachineSettings());

// A run time as H:MM:SS ("больше 100000:00:00" past that).
std::string durationText(double seconds);

// The facts as the operator reads them, one line each.
std::vector<std::string> factsText(const Facts& facts);

}  // namespace kv::program
