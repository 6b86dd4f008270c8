// The path a program moves the tool along, as segments small enough to keep
// for a million blocks: each ends where the next begins; an arc keeps its
// centre and turns as G02/G03 do in its plane.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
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

    bool isArc() const { return kind == ArcClockwise || kind == ArcCounterClockwise; }
};

// An arc segment's circle, worked out once for all its points.
struct ArcShape {
    std::size_t a = 0, b = 1, c = 2;  // the plane's two axes and the third
    double ca = 0, cb = 0, radius = 0, start = 0, sweep = 0;
    bool clockwise = false;

    ArcShape(const std::array<float, 3>& from, const Segment& segment);
    // The point a fraction `t` along the arc from `from` to `end`.
    std::array<float, 3> at(const std::array<float, 3>& from, const std::array<float, 3>& end, double t) const;
};

struct Toolpath {
    std::array<float, 3> start{};
    std::vector<Segment> segments;

    // Calls `visit` with each point of the segment after `from`, its end the
    // last: an arc as chords of `maxChordAngle` radians, or longer ones
    // where each still strays no more than `maxSag` from the arc (0: chords
    // of `maxChordAngle` only).
    template <class Visit>
    static void walk(const std::array<float, 3>& from, const Segment& segment, double maxChordAngle, double maxSag, Visit&& visit)
    {
        if (!segment.isArc()) {
            visit(segment.end);
            return;
        }
        // The plane's axes, and the start and end about the centre.
        const std::size_t a = segment.plane == 18 ? 2 : segment.plane == 19 ? 1 : 0, b = segment.plane == 18 ? 0 : segment.plane == 19 ? 2 : 1;
        const std::size_t c = 3 - a - b;
        double u = from[a] - segment.centre[0], v = from[b] - segment.centre[1];
        const double endU = segment.end[a] - segment.centre[0], endV = segment.end[b] - segment.centre[1];
        const bool clockwise = segment.kind == Segment::ArcClockwise;
        double sweep = std::atan2(u * endV - v * endU, u * endU + v * endV);
        if (clockwise) sweep = -sweep;
        if (sweep <= 1e-9) sweep += 2 * 3.14159265358979323846;
        const double radius = std::hypot(u, v);
        double angle = maxChordAngle;
        if (maxSag > 0 && radius <= maxSag) angle = sweep;
        else if (maxSag > 0) angle = std::max(angle, 2 * std::acos(1 - maxSag / radius));
        // An arc far larger than any view is still walked in bounded time.
        constexpr double MostChords = 4096;
        const int steps = static_cast<int>(std::clamp(std::ceil(sweep / angle), 1.0, MostChords));
        // Each chord's end turned from the last one's about the centre.
        const double step = (clockwise ? -1 : 1) * sweep / steps;
        const double turnCos = std::cos(step), turnSin = std::sin(step);
        const double rise = (segment.end[c] - from[c]) / steps;
        std::array<float, 3> point = from;
        for (int k = 1; k < steps; ++k) {
            const double turned = u * turnCos - v * turnSin;
            v = u * turnSin + v * turnCos;
            u = turned;
            point[a] = static_cast<float>(segment.centre[0] + u);
            point[b] = static_cast<float>(segment.centre[1] + v);
            point[c] = static_cast<float>(from[c] + rise * k);
            visit(point);
        }
        visit(segment.end);
    }

    // Calls `visit` with the segment's end and, for an arc, the points where
    // it reaches furthest along its plane's axes: with `from`, they bound it.
    template <class Visit>
    static void bound(const std::array<float, 3>& from, const Segment& segment, Visit&& visit)
    {
        visit(segment.end);
        if (!segment.isArc()) return;
        const ArcShape arc(from, segment);
        for (int quarter = 0; quarter < 4; ++quarter) {
            const double angle = quarter * 1.5707963267948966;
            double along = arc.clockwise ? arc.start - angle : angle - arc.start;
            along = std::fmod(along, 6.283185307179586);
            if (along < 0) along += 6.283185307179586;
            if (along <= arc.sweep) visit(arc.at(from, segment.end, along / arc.sweep));
        }
    }

    // The points of a segment from `from`, an arc as short chords (at
    // most `maxChordAngle` radians each); the first point is `from`.
    static std::vector<std::array<float, 3>> points(const std::array<float, 3>& from, const Segment& segment, double maxChordAngle = 0.1);
};

}  // namespace kv::program
