// A toolpath drawn as a picture without a display (kvtool plot): rapids
// dashed in grey, moves at feed solid in each tool's colour, arcs smooth, the
// whole path fitted to the picture; written as PNG.
#pragma once

#include "program/toolpath.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kv::program {

enum class View { XY, XZ, YZ, Iso };

// The view's two axes, across and up, as sums of X, Y and Z.
std::pair<std::array<double, 3>, std::array<double, 3>> viewAxes(View view);
// A point on the view's plane, in millimetres, up positive.
std::array<double, 2> projected(const std::array<float, 3>& point, View view);

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

    std::array<std::uint8_t, 3> at(int x, int y) const;
};

// The colour moves at feed with this tool are drawn in.
std::array<std::uint8_t, 3> toolColour(int tool);
inline constexpr std::array<std::uint8_t, 3> RapidColour = {150, 150, 150};
inline constexpr std::array<std::uint8_t, 3> Background = {255, 255, 255};

Picture drawToolpath(const Toolpath& path, View view, int width, int height);
bool writePng(const Picture& picture, const std::string& path, std::string& error);

}  // namespace kv::program
