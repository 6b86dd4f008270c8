// The path a program moves the tool along, as segments small enough to keep
// for a million blocks: each ends where the next begins; an arc keeps its
// centre and turns as G02/G03 do in its plane.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kv::program {

struct Segment {
    enum Kind : std::uint8_t { Rapid, Feed, ArcClockwise, ArcCounterClockwise };
    std::array<float, 3> end{};
    // An arc's centre on its plane's two axes (see `plane`).
    std::array<float, 2> centre{};
    Kind kind = Rapid;
    std::uint8_t plane = 17;  // 17 XY, 18 ZX, 19 YZ
    std::uint16_t tool = 0;
    std::int32_t line = 0;    // the block's line in the file
};

struct Toolpath {
    std::array<float, 3> start{};
    std::vector<Segment> segments;

    // The points of a segment from `from`, an arc as short chords (at
    // most `maxChordAngle` radians each); the first point is `from`.
    static std::vector<std::array<float, 3>> points(const std::array<float, 3>& from, const Segment& segment, double maxChordAngle = 0.1);
};

}  // namespace kv::program
