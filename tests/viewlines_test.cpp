// The lines a view shows of a long toolpath: never more than the view has
// pixels, all inside the view, the chosen block's always, and the same
// picture whether one thread works it out or several.
#include "program/pathpicture.h"
#include "program/viewlines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using kv::program::LineStyle;
using kv::program::ScreenProjection;
using kv::program::Segment;
using kv::program::Toolpath;
using kv::program::ViewedPath;
using kv::program::viewLines;

// Zigzags at feed, each stroke across the part, with a rapid and an arc
// now and then: 100,000 segments over one another.
Toolpath densePath()
{
    Toolpath path;
    for (int k = 0; k < 100000; ++k) {
        Segment segment;
        segment.line = k + 1;
        segment.tool = static_cast<std::uint16_t>(1 + k / 25000);
        segment.kind = k % 97 == 0 ? Segment::Rapid : Segment::Feed;
        segment.end = {k % 2 ? 100.f : 0.f, static_cast<float>((k * 37) % 40000) / 400.f, -1.f};
        if (k % 101 == 0) {
            segment.kind = Segment::ArcCounterClockwise;
            segment.end = path.segments.empty() ? path.start : path.segments.back().end;
            segment.centre = {segment.end[0] + 5.f, segment.end[1]};
        }
        path.segments.push_back(segment);
    }
    return path;
}

// The XY plane, 100 mm over `width` pixels.
ScreenProjection xyProjection(int width, int height, double zoom = 1)
{
    ScreenProjection p;
    p.scale = width / 100.0 * zoom;
    p.x = {p.scale, 0, 0};
    p.y = {0, -p.scale, 0};
    p.x0 = 0;
    p.y0 = height;
    return p;
}

TEST(ViewLines, NoMoreLinesThanPixelsAllInsideTheSamePictureOnAnyNumberOfThreads)
{
    const Toolpath path = densePath();
    const std::vector<int> emphasised = {150001};
    std::vector<ViewedPath> viewed(1);
    viewed[0].path = &path;
    viewed[0].emphasisedLines = &emphasised;
    viewed[0].chosenLine = 77;
    constexpr int Width = 640, Height = 480;
    for (const double zoom : {1.0, 3.0}) {
        std::map<unsigned, kv::program::ViewLines> byThreads;
        for (const unsigned threads : {1U, 2U, 4U}) {
            const kv::program::ViewLines shown = viewLines(viewed, xyProjection(Width, Height, zoom), Width, Height, threads);
            EXPECT_GT(shown.count, 200U) << threads << " threads, zoom " << zoom;
            EXPECT_LE(shown.count, static_cast<std::size_t>(Width * Height)) << threads << " threads, zoom " << zoom;
            std::size_t counted = 0, black = 0;
            for (const auto& stretch : shown.stretches)
            for (const auto& [style, lines] : stretch) {
                counted += lines.size();
                if (style.colour == std::array<std::uint8_t, 3>{0, 0, 0}) {
                    EXPECT_EQ(style.layer, LineStyle::Emphasised);
                    black += lines.size();
                }
                for (const auto& line : lines)
                    for (const int end : {0, 2}) {
                        ASSERT_GE(line[end], 0.f);
                        ASSERT_LE(line[end], static_cast<float>(Width));
                        ASSERT_GE(line[end + 1], 0.f);
                        ASSERT_LE(line[end + 1], static_cast<float>(Height));
                    }
            }
            EXPECT_EQ(counted, shown.count);
            if (zoom == 1.0) {
                EXPECT_GE(black, 1U) << "the chosen block is drawn over what is inked";
            }
            byThreads[threads] = shown;
        }
        // Worked out twice on the same threads: the same lines.
        const kv::program::ViewLines again = viewLines(viewed, xyProjection(Width, Height, zoom), Width, Height, 4);
        EXPECT_EQ(again.stretches, byThreads[4].stretches);
        // The last tool's strokes are over the others' however the work is
        // shared: drawn whole, in the last stretch.
        const LineStyle lastTool{LineStyle::Moves, kv::program::toolColour(4), false};
        for (const auto& [threads, shown] : byThreads) {
            ASSERT_FALSE(shown.stretches.empty());
            EXPECT_TRUE(shown.stretches.back().count(lastTool)) << threads << " threads";
        }
    }
}

TEST(ViewLines, APathOffTheViewGivesNoLinesAndTwoPathsEachTheirColour)
{
    const Toolpath path = densePath();
    std::vector<ViewedPath> viewed(1);
    viewed[0].path = &path;
    ScreenProjection away = xyProjection(320, 240);
    away.x0 = 10000;
    EXPECT_EQ(viewLines(viewed, away, 320, 240, 2).count, 0U);

    Toolpath other;
    Segment across;
    across.kind = Segment::Feed;
    across.end = {100.f, 100.f, 0.f};
    other.segments.push_back(across);
    viewed.push_back({&other, std::array<std::uint8_t, 3>{230, 120, 0}, nullptr, 0});
    viewed[0].colour = std::array<std::uint8_t, 3>{0, 90, 200};
    const kv::program::ViewLines shown = viewLines(viewed, xyProjection(320, 240), 320, 240, 2);
    std::set<std::array<std::uint8_t, 3>> colours;
    for (const auto& stretch : shown.stretches)
        for (const auto& [style, lines] : stretch) colours.insert(style.colour);
    EXPECT_EQ(colours, (std::set<std::array<std::uint8_t, 3>>{{0, 90, 200}, {230, 120, 0}}));
}

// Circles a thousand kilometres round, through the view: each walked in a
// bounded number of chords, the lines inside the view.
TEST(ViewLines, ArcsFarLargerThanTheViewAreWalkedInBoundedChords)
{
    Toolpath path;
    path.start = {0.f, 0.f, 0.f};
    for (int k = 0; k < 200; ++k) {
        Segment circle;
        circle.kind = k % 2 ? Segment::ArcClockwise : Segment::ArcCounterClockwise;
        circle.end = path.start;
        circle.centre = {-1e9f, static_cast<float>(k)};
        path.segments.push_back(circle);
    }
    std::vector<ViewedPath> viewed(1);
    viewed[0].path = &path;
    const kv::program::ViewLines shown = viewLines(viewed, xyProjection(200, 200, 50), 200, 200, 1);
    EXPECT_GT(shown.count, 0U);
    EXPECT_LE(shown.count, 200U * 200U);
}

// A hole drilled straight down shows from above as a small cross where it
// is; from the side as the plunge it is.
TEST(ViewLines, AHoleSeenFromAboveIsACross)
{
    Toolpath path;
    path.start = {0.f, 0.f, 5.f};
    const auto move = [&](Segment::Kind kind, float x, float y, float z) {
        Segment segment;
        segment.kind = kind;
        segment.end = {x, y, z};
        segment.line = static_cast<int>(path.segments.size()) + 1;
        path.segments.push_back(segment);
    };
    move(Segment::Rapid, 50.f, 40.f, 5.f);
    move(Segment::Feed, 50.f, 40.f, -10.f);
    move(Segment::Rapid, 50.f, 40.f, 5.f);
    std::vector<ViewedPath> viewed(1);
    viewed[0].path = &path;
    const kv::program::ViewLines above = viewLines(viewed, xyProjection(200, 200), 200, 200, 1);
    const LineStyle feed{LineStyle::Moves, kv::program::toolColour(0), false};
    ASSERT_EQ(above.stretches.size(), 1U);
    ASSERT_TRUE(above.stretches[0].count(feed));
    const auto& cross = above.stretches[0].at(feed);
    ASSERT_EQ(cross.size(), 2U);
    for (const auto& line : cross) {
        EXPECT_NEAR((line[0] + line[2]) / 2, 100.f, 0.01f) << "centred on X50 (100 px)";
        EXPECT_NEAR((line[1] + line[3]) / 2, 120.f, 0.01f) << "centred on Y40 (200 - 80 px)";
        EXPECT_NE(line[0] - line[2], 0.f);
        EXPECT_NE(line[1] - line[3], 0.f);
    }
    // From the side (XZ): the plunge is a line down, no cross.
    ScreenProjection side = xyProjection(200, 200);
    side.y = {0, 0, -side.scale};
    side.y0 = 100;
    const kv::program::ViewLines beside = viewLines(viewed, side, 200, 200, 1);
    ASSERT_TRUE(beside.stretches[0].count(feed));
    ASSERT_EQ(beside.stretches[0].at(feed).size(), 1U);
    const auto& plunge = beside.stretches[0].at(feed)[0];
    EXPECT_NEAR(plunge[0], plunge[2], 0.01f);
    EXPECT_NEAR(std::abs(plunge[1] - plunge[3]), 30.f, 0.01f) << "15 mm at 2 px a millimetre";
}

}  // namespace
