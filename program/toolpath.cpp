/*
 * Works out an arc segment's circle once (its plane's axes, centre, radius, start angle and sweep)
 * so that a point at any fraction along it can be found, and lists a segment's points as walk
 * gives them.
 */
#include "program/toolpath.h"

namespace kv::program {

ArcShape::ArcShape(const std::array<float, 3>& from, const Segment& s)
{
    // Plane 17 keeps the defaults X, Y, Z; plane 18 takes Z and X, and plane 19 takes Y and Z.
    if (s.plane == 18) a = 2, b = 0, c = 1;
    if (s.plane == 19) a = 1, b = 2, c = 0;
    ca = s.centre[0], cb = s.centre[1];
    radius = std::hypot(from[a] - ca, from[b] - cb);
    start = std::atan2(from[b] - cb, from[a] - ca);
    const double end = std::atan2(s.end[b] - cb, s.end[a] - ca);
    clockwise = s.kind == Segment::ArcClockwise;
    sweep = clockwise ? start - end : end - start;
    while (sweep <= 1e-9) sweep += 2 * 3.14159265358979323846;
}

std::array<float, 3> ArcShape::at(const std::array<float, 3>& from, const std::array<float, 3>& end, double t) const
{
    const double angle = start + (clockwise ? -1 : 1) * sweep * t;
    std::array<float, 3> p = from;
    p[a] = static_cast<float>(ca + radius * std::cos(angle));
    p[b] = static_cast<float>(cb + radius * std::sin(angle));
    // The third axis moves linearly with t, which makes a helix when its end differs from its
    // start.
    p[c] = static_cast<float>(from[c] + (end[c] - from[c]) * t);
    return p;
}

std::vector<std::array<float, 3>> Toolpath::points(const std::array<float, 3>& from, const Segment& segment, double maxChordAngle)
{
    std::vector<std::array<float, 3>> points{from};
    walk(from, segment, maxChordAngle, 0, [&](const std::array<float, 3>& p) { points.push_back(p); });
    return points;
}

}  // namespace kv::program
