// Starting a program again at a block (after a broken tool, say): the
// control's state at that block worked out and written as a header — units,
// plane, absolute or incremental, work offset, tool and length offset,
// spindle, coolant, feed, and a safe approach to where the block starts —
// then the program from that block to its end. Where the state cannot be
// known the restart is refused, naming the nearest block where it can start.
#pragma once

#include "program/programfacts.h"

#include <string>
#include <string_view>

namespace kv::program {

struct RestartAt {
    enum class By { Sequence, Line, Text };
    By by = By::Sequence;
    std::string value;  // "N100" or "100", a line number, a text in the block
};

struct Restart {
    std::string refusal;  // empty when the program can start there
    int line = 0;         // the block it starts at
    std::string header;   // for the operator to confirm or edit
    std::string rest;     // the program from that block to its end, as it is
};

// `safeHeight`: the approach's height above the work (mm; on a lathe, the
// clearance in Z before the start point).
Restart planRestart(std::string_view text, const RestartAt& at, const MachineSettings& machine = MachineSettings(), double safeHeight = 50);

}  // namespace kv::program
