#include "program/viewlines.h"

#include "program/pathpicture.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kv::program {
namespace {

constexpr unsigned MaxThreads = 4;
constexpr std::size_t Planes = 3;  // moves, emphasised moves, rapids
// Below this many segments one thread is quicker than starting others.
constexpr std::size_t SegmentsAThread = 50'000;

using Point = std::array<double, 2>;

// Cuts a–b to the part inside [0, width) × [0, height) (Liang–Barsky); false
// when none is.
bool clip(Point& a, Point& b, double width, double height)
{
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    double t0 = 0, t1 = 1;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a[0], width - a[0], a[1], height - a[1]};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    const Point from = a;
    a = {from[0] + dx * t0, from[1] + dy * t0};
    b = {from[0] + dx * t1, from[1] + dy * t1};
    return true;
}

// A stretch of one path, from segment `first` up to `end`.
struct Stretch {
    std::size_t path = 0, first = 0, end = 0;
};

// What one thread works on and keeps: its cells and its lines.
class StretchDrawer {
public:
    StretchDrawer(const std::vector<ViewedPath>& paths, const ScreenProjection& projection, int width, int height, int cell,
                  std::size_t limit)
        : limit_(limit), paths_(paths), screen_(projection), width_(width), height_(height), cell_(cell), columns_((width + cell - 1) / cell),
          rows_((height + cell - 1) / cell), cells_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_)),
          inked_(Planes * cells_, 0)
    {
    }

    // Goes through the stretch from its end back to its start: a cell keeps
    // the latest line through it, as the tool leaves the part.
    void draw(const Stretch& stretch)
    {
        const ViewedPath& viewed = paths_[stretch.path];
        const std::vector<Segment>& segments = viewed.path->segments;
        if (stretch.first >= stretch.end) return;
        Point end = screen_(segments[stretch.end - 1].end);  // of the segment at hand
        last_ = end;
        const double sag = 0.25 / screen_.scale;
        for (std::size_t i = stretch.end; i-- > stretch.first;) {
            const Segment& segment = segments[i];
            const std::array<float, 3>& from = i == 0 ? viewed.path->start : segments[i - 1].end;
            const Point start = screen_(from);
            const bool chosen = viewed.chosenLine && segment.line == viewed.chosenLine;
            const bool emphasised =
                chosen || (viewed.emphasisedLines && std::binary_search(viewed.emphasisedLines->begin(), viewed.emphasisedLines->end(), segment.line));
            const bool rapid = segment.kind == Segment::Rapid;
            // Rapids ink cells of their own: a retract over a plunge hides it not.
            const std::size_t plane = emphasised ? 1 : rapid ? 2 : 0;
            std::vector<std::array<float, 4>>* lines = nullptr;
            const auto styled = [&]() -> std::vector<std::array<float, 4>>& {
                if (!lines) {
                    LineStyle style;
                    style.layer = emphasised ? LineStyle::Emphasised : rapid ? LineStyle::Rapids : LineStyle::Moves;
                    style.colour = chosen           ? std::array<std::uint8_t, 3>{0, 0, 0}
                                   : viewed.colour ? *viewed.colour
                                   : rapid         ? RapidColour
                                                   : toolColour(segment.tool);
                    style.dashed = rapid;
                    lines = &out.lines[style];
                }
                return *lines;
            };
            const auto drawTo = [&](const Point& next) {
                // Within a pixel of the last point drawn: joined to what follows.
                if (!emphasised && std::abs(next[0] - last_[0]) < 1 && std::abs(next[1] - last_[1]) < 1) return;
                Point a = next, b = last_;
                last_ = next;
                const bool inside = a[0] >= 0 && a[1] >= 0 && b[0] >= 0 && b[1] >= 0 && a[0] < width_ && b[0] < width_ && a[1] < height_ &&
                                    b[1] < height_;
                if (!inside && !clip(a, b, width_, height_)) return;
                if (out.count >= limit_ || !inksNew(a, b, plane)) return;
                styled().push_back({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(b[0]), static_cast<float>(b[1])});
                ++out.count;
            };
            // A move at feed straight into the view (a drilled hole seen from
            // above) is marked with a small cross where it ends.
            if (!rapid && !segment.isArc() && std::abs(end[0] - start[0]) < 1 && std::abs(end[1] - start[1]) < 1 &&
                std::hypot(segment.end[0] - from[0], segment.end[1] - from[1], segment.end[2] - from[2]) * screen_.scale >= 3)
                markPlunge(end, plane, styled);
            if (segment.isArc() && arcShows(from, segment)) {
                // The arc's chords from its end back to its start.
                chords_.clear();
                Toolpath::walk(from, segment, 0.01, sag, [&](const std::array<float, 3>& point) { chords_.push_back(point); });
                for (std::size_t k = chords_.size() - 1; k-- > 0;) drawTo(screen_(chords_[k]));
            }
            drawTo(start);
            end = start;
        }
    }

    struct {
        std::map<LineStyle, std::vector<std::array<float, 4>>> lines;
        std::size_t count = 0;
    } out;

private:
    // An arc whose circle is off the view, or within a few pixels, is
    // followed to its end only.
    bool arcShows(const std::array<float, 3>& from, const Segment& segment) const
    {
        const std::size_t a = segment.plane == 18 ? 2 : segment.plane == 19 ? 1 : 0, b = segment.plane == 18 ? 0 : segment.plane == 19 ? 2 : 1;
        std::array<float, 3> centre = segment.end;
        centre[a] = segment.centre[0];
        centre[b] = segment.centre[1];
        const double radius = std::abs(from[a] - centre[a]) + std::abs(from[b] - centre[b]);
        const double reach = (1.5 * radius + std::abs(segment.end[3 - a - b] - from[3 - a - b])) * screen_.scale + 2;
        const Point c = screen_(centre);
        return reach > 2.5 && c[0] + reach >= 0 && c[0] - reach < width_ && c[1] + reach >= 0 && c[1] - reach < height_;
    }

    // A cross of two lines about `at`, where it inks a new cell.
    template <class Styled>
    void markPlunge(const Point& at, std::size_t plane, Styled&& styled)
    {
        constexpr double Arm = 2.5;
        Point a{at[0] - Arm, at[1] - Arm}, b{at[0] + Arm, at[1] + Arm};
        Point c{at[0] - Arm, at[1] + Arm}, d{at[0] + Arm, at[1] - Arm};
        if (out.count + 2 > limit_ || !clip(a, b, width_, height_) || !clip(c, d, width_, height_)) return;
        const bool fresh = inksNew(a, b, plane);
        if (!(inksNew(c, d, plane) || fresh)) return;
        auto& lines = styled();
        for (const auto& [p, q] : {std::pair{a, b}, std::pair{c, d}})
            lines.push_back({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(q[0]), static_cast<float>(q[1])});
        out.count += 2;
    }

    // Marks the cells along a–b (inside the view); true when one was not
    // marked before: the line shows something new.
    bool inksNew(const Point& a, const Point& b, std::size_t plane)
    {
        const double along = std::max(std::abs(b[0] - a[0]), std::abs(b[1] - a[1])) / cell_;
        const int steps = std::clamp(static_cast<int>(std::ceil(along)), 1, 1 << 14);
        const double stepX = (b[0] - a[0]) / cell_ / steps, stepY = (b[1] - a[1]) / cell_ / steps;
        std::uint8_t* marks = inked_.data() + plane * cells_;
        bool fresh = false;
        double x = a[0] / cell_, y = a[1] / cell_;
        for (int k = 0; k <= steps; ++k, x += stepX, y += stepY) {
            const int column = std::clamp(static_cast<int>(x), 0, columns_ - 1), row = std::clamp(static_cast<int>(y), 0, rows_ - 1);
            std::uint8_t& mark = marks[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column)];
            fresh |= mark == 0;
            mark = 1;
        }
        return fresh;
    }

    const std::size_t limit_;
    const std::vector<ViewedPath>& paths_;
    const ScreenProjection& screen_;
    const int width_, height_, cell_, columns_, rows_;
    const std::size_t cells_;
    std::vector<std::uint8_t> inked_;  // planes of moves, of emphasised moves and of rapids
    Point last_{};
    std::vector<std::array<float, 3>> chords_;
};

// The paths' segments cut into `parts` stretches of about equal length, in order.
std::vector<std::vector<Stretch>> shareOut(const std::vector<ViewedPath>& paths, unsigned parts)
{
    std::size_t total = 0;
    for (const ViewedPath& viewed : paths) total += viewed.path->segments.size();
    std::vector<std::vector<Stretch>> shares(parts);
    const std::size_t each = (total + parts - 1) / parts;
    std::size_t part = 0, taken = 0;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::size_t size = paths[index].path->segments.size();
        for (std::size_t first = 0; first < size;) {
            const std::size_t end = std::min(size, first + (each - taken));
            shares[part].push_back({index, first, end});
            taken += end - first;
            first = end;
            if (taken >= each && part + 1 < parts) ++part, taken = 0;
        }
    }
    return shares;
}

}  // namespace

ViewLines viewLines(const std::vector<ViewedPath>& paths, const ScreenProjection& projection, int width, int height, unsigned threads)
{
    if (width <= 0 || height <= 0 || paths.empty()) return {};
    std::size_t total = 0;
    for (const ViewedPath& viewed : paths) total += viewed.path->segments.size();
    if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
    threads = std::clamp<unsigned>(threads, 1, MaxThreads);
    threads = static_cast<unsigned>(std::clamp<std::size_t>(total / SegmentsAThread, 1, threads));
    // Each thread keeps a line only where it inks a new cell of its own, in
    // three planes: cells of at least 2 × 2 pixels, wider with more threads,
    // keep the lines of all of them under the view's pixels.
    // Cells of 2 × 2 pixels, wider on a large view: what a line costs
    // follows the cells it crosses.
    const int cell = std::max(2, static_cast<int>(std::ceil(std::sqrt(width * static_cast<double>(height) / 150000))));
    // Each thread keeps at most its share of the view's pixels in lines.
    const std::size_t limit = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / threads;
    const std::vector<std::vector<Stretch>> shares = shareOut(paths, threads);
    std::vector<StretchDrawer> drawers;
    drawers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) drawers.emplace_back(paths, projection, width, height, cell, limit);
    // Later stretches first: what is drawn later shows.
    const auto work = [&](unsigned t) {
        for (auto stretch = shares[t].rbegin(); stretch != shares[t].rend(); ++stretch) drawers[t].draw(*stretch);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    ViewLines result;
    for (StretchDrawer& drawer : drawers) {
        result.count += drawer.out.count;
        result.stretches.push_back(std::move(drawer.out.lines));
    }
    return result;
}

}  // namespace kv::program
