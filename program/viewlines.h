// The lines a view of toolpaths shows, worked out at the view's resolution
// so that a program of millions of blocks draws in a blink: a point within a
// pixel of the last one drawn joins what follows, lines off the view are cut
// away, arcs are chords straying under a quarter pixel, a move straight into
// the view (a hole seen from above) is a small cross, and a line is kept
// only where it inks a cell of 2 × 2 pixels (3 × 3 and more on a large view)
// that no later line inks (rapids apart from moves at feed): the path
// is gone through from its end, as later moves are drawn over earlier ones.
// The work is shared by a few threads, each on a stretch of the paths with
// its own cells and lines, and each keeping at most its share of the view's
// pixels in lines: no more lines are kept than the view has pixels.
#pragma once

#include "program/toolpath.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kv::program {

// From a path's millimetres to a view's pixels (y downwards).
struct ScreenProjection {
    std::array<double, 3> x{}, y{};
    double x0 = 0, y0 = 0;
    double scale = 1;  // pixels a millimetre along the view's axes

    std::array<double, 2> operator()(const std::array<float, 3>& p) const
    {
        return {x0 + x[0] * p[0] + x[1] * p[1] + x[2] * p[2], y0 + y[0] * p[0] + y[1] * p[1] + y[2] * p[2]};
    }
};

struct LineStyle {
    enum Layer : std::uint8_t { Rapids, Moves, Emphasised };  // drawn in this order
    Layer layer = Moves;
    std::array<std::uint8_t, 3> colour{};
    bool dashed = false;

    auto operator<=>(const LineStyle&) const = default;
};

// One toolpath of the view and how it is drawn.
struct ViewedPath {
    const Toolpath* path = nullptr;
    // Every segment in this colour; none: each tool its colour, rapids grey.
    std::optional<std::array<std::uint8_t, 3>> colour;
    // Lines (sorted) whose segments are emphasised; `chosenLine` is in black.
    const std::vector<int>* emphasisedLines = nullptr;
    int chosenLine = 0;
};

struct ViewLines {
    // The lines of each stretch of the paths, x0, y0, x1, y1, by style; the
    // stretches in the paths' order, to be drawn in it (the emphasised lines
    // of all of them last).
    std::vector<std::map<LineStyle, std::vector<std::array<float, 4>>>> stretches;
    std::size_t count = 0;
};

// `threads`: at most this many (1 to 4); 0: as many as the machine has, up to 4.
ViewLines viewLines(const std::vector<ViewedPath>& paths, const ScreenProjection& projection, int width, int height, unsigned threads = 0);

}  // namespace kv::program
