#include "program/toolpath.h"

#include <cmath>

namespace kv::program {

std::vector<std::array<float, 3>> Toolpath::points(const std::array<float, 3>& from, const Segment& s, double maxChordAngle)
{
    std::vector<std::array<float, 3>> points{from};
    if (s.kind == Segment::Rapid || s.kind == Segment::Feed) {
        points.push_back(s.end);
        return points;
    }
    int a = 0, b = 1, c = 2;
    if (s.plane == 18) a = 2, b = 0, c = 1;
    if (s.plane == 19) a = 1, b = 2, c = 0;
    const double ca = s.centre[0], cb = s.centre[1];
    const double r = std::hypot(from[static_cast<std::size_t>(a)] - ca, from[static_cast<std::size_t>(b)] - cb);
    const double start = std::atan2(from[static_cast<std::size_t>(b)] - cb, from[static_cast<std::size_t>(a)] - ca);
    const double end = std::atan2(s.end[static_cast<std::size_t>(b)] - cb, s.end[static_cast<std::size_t>(a)] - ca);
    const bool clockwise = s.kind == Segment::ArcClockwise;
    double sweep = clockwise ? start - end : end - start;
    while (sweep <= 1e-9) sweep += 2 * 3.14159265358979323846;
    const int steps = std::max(1, static_cast<int>(std::ceil(sweep / maxChordAngle)));
    for (int k = 1; k <= steps; ++k) {
        const double t = static_cast<double>(k) / steps;
        const double angle = start + (clockwise ? -1 : 1) * sweep * t;
        std::array<float, 3> p = from;
        p[static_cast<std::size_t>(a)] = static_cast<float>(ca + r * std::cos(angle));
        p[static_cast<std::size_t>(b)] = static_cast<float>(cb + r * std::sin(angle));
        p[static_cast<std::size_t>(c)] = static_cast<float>(from[static_cast<std::size_t>(c)] + (s.end[static_cast<std::size_t>(c)] - from[static_cast<std::size_t>(c)]) * t);
        points.push_back(p);
    }
    points.back() = s.end;
    return points;
}

}  // namespace kv::program
