// A part program from anywhere: whatever it holds, its facts are finite,
// bounded, and reached in bounded time (a program calling itself included),
// and its view has no more lines than pixels, all inside it.
#include "fuzzcheck.h"
#include "program/programfacts.h"
#include "program/viewlines.h"

#include <cmath>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kv::program::MachineSettings machine;
    machine.lathe = size > 0 && (data[0] & 1);
    kv::program::Toolpath path;
    const kv::program::Facts facts = kv::program::programFacts(text, machine, nullptr, &path);
    FUZZ_CHECK(facts.warnings.size() <= 100);
    FUZZ_CHECK(facts.firstComment.size() <= 4 * 256);
    FUZZ_CHECK(facts.bytes == static_cast<std::int64_t>(size));
    FUZZ_CHECK(!std::isnan(facts.feedLengthMm) && !std::isnan(facts.rapidLengthMm) && !std::isnan(facts.seconds));
    FUZZ_CHECK(facts.feedLengthMm >= 0 && facts.rapidLengthMm >= 0 && facts.seconds >= 0);
    for (const std::string& line : kv::program::factsText(facts)) FUZZ_CHECK(!line.empty());
    for (const std::array<float, 3>& point : {path.start}) FUZZ_CHECK(std::isfinite(point[0]));
    for (const kv::program::Segment& segment : path.segments)
        for (const float coordinate : segment.end) FUZZ_CHECK(std::isfinite(coordinate));

    // An isometric view a few pixels a millimetre, about the origin.
    kv::program::ScreenProjection view;
    view.scale = 3;
    view.x = {2.6, -2.6, 0};
    view.y = {-1.5, -1.5, -3};
    view.x0 = 60, view.y0 = 40;
    constexpr int Width = 120, Height = 80;
    const kv::program::ViewLines shown = kv::program::viewLines({{&path, std::nullopt, nullptr, 0}}, view, Width, Height, 2);
    FUZZ_CHECK(shown.count <= static_cast<std::size_t>(Width * Height));
    for (const auto& stretch : shown.stretches)
        for (const auto& [style, lines] : stretch)
            for (const auto& line : lines)
                for (int end : {0, 2}) {
                    FUZZ_CHECK(line[end] >= 0 && line[end] <= Width);
                    FUZZ_CHECK(line[end + 1] >= 0 && line[end + 1] <= Height);
                }
    return 0;
}
