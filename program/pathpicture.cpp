/*
 * Draws a Toolpath as an RGB Picture and encodes it as a PNG file. drawToolpath walks every
 * segment once to find the path's projected bounds, then scales and centres those bounds inside a
 * margin. A second walk over the same points draws each piece with Canvas: rapids dashed in
 * RapidColour, moves at feed solid in toolColour. writePng packs the pixels into an IHDR chunk,
 * one zlib-compressed IDAT of unfiltered rows and an IEND chunk, each with its CRC-32, and writes
 * the bytes through ReplacementFile.
 */
#include "program/pathpicture.h"

#include "core/replacementfile.h"

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace kv::program {
namespace {

// Pixels kept clear on each side; drawToolpath makes the picture at least 2 * Margin + 1 pixels
// each way, so the drawing area is never empty.
constexpr int Margin = 10;

class Canvas {
public:
    // Draws straight into the picture's rgb bytes; points outside the picture are dropped by plot.
    Canvas(Picture& picture) : p_(picture) {}
    void line(double x0, double y0, double x1, double y1, std::array<std::uint8_t, 3> colour, bool dashed)
    {
        const double length = std::hypot(x1 - x0, y1 - y0);
        // About one sample per pixel of length, with both ends included: a 10.2-pixel line gives
        // steps 11 and 12 samples; a zero-length line still gets its single point plotted twice.
        const int steps = std::max(1, static_cast<int>(std::ceil(length)));
        for (int k = 0; k <= steps; ++k) {
            // Dashes of 4 pixels, carried on from one segment to the next.
            if (dashed && (dash_++ / 4) % 2) continue;
            const double t = static_cast<double>(k) / steps;
            plot(static_cast<int>(std::lround(x0 + (x1 - x0) * t)), static_cast<int>(std::lround(y0 + (y1 - y0) * t)), colour);
        }
    }

private:
    void plot(int x, int y, std::array<std::uint8_t, 3> colour)
    {
        // Clips to the picture, so lines running past the margin cannot write outside the buffer.
        if (x < 0 || y < 0 || x >= p_.width || y >= p_.height) return;
        // Rows are laid out one after another: pixel (2, 1) in a picture 10 wide starts at byte (1
        // * 10 + 2) * 3 = 36.
        std::copy(colour.begin(), colour.end(), p_.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * p_.width + x) * 3);
    }
    Picture& p_;
    long dash_ = 0;
};

// A PNG chunk: the data's length as 4 big-endian bytes, the 4-byte type, the data, then a CRC-32
// over the type and data only, also big-endian.
void appendChunk(std::string& png, const char* type, const std::string& data)
{
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((length >> shift) & 0xFF);
    const std::string typed = std::string(type, 4) + data;
    png += typed;
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(typed.data(), static_cast<unsigned>(typed.size()));
    const std::uint32_t sum = crc.checksum();
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((sum >> shift) & 0xFF);
}

}  // namespace

// The first vector gives the screen's across direction and the second its up direction; XY, and
// any value not listed, uses plain X across and Y up.
std::pair<std::array<double, 3>, std::array<double, 3>> viewAxes(View view)
{
    switch (view) {
    case View::XZ: return {{1, 0, 0}, {0, 0, 1}};
    case View::YZ: return {{0, 1, 0}, {0, 0, 1}};
    case View::Iso: return {{0.8660254037844386, -0.8660254037844386, 0}, {0.5, 0.5, 1}};
    default: return {{1, 0, 0}, {0, 1, 0}};
    }
}

std::array<double, 2> projected(const std::array<float, 3>& p, View view)
{
    const auto [across, up] = viewAxes(view);
    // Dot products of the point with the two axes give the point's place on the view's plane.
    return {across[0] * p[0] + across[1] * p[1] + across[2] * p[2], up[0] * p[0] + up[1] * p[1] + up[2] * p[2]};
}

// Reads a pixel's three bytes; x and y must lie inside the picture, since no check is made.
std::array<std::uint8_t, 3> Picture::at(int x, int y) const
{
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::array<std::uint8_t, 3> toolColour(int tool)
{
    static const std::array<std::array<std::uint8_t, 3>, 8> palette = {{{0, 90, 200}, {200, 40, 40}, {0, 150, 60}, {190, 110, 0},
                                                                        {130, 40, 170}, {0, 150, 160}, {170, 0, 110}, {90, 90, 0}}};
    // Tools share the 8 colours by number modulo 8, with the sign dropped: T9 has T1's colour, and
    // T-3 has T3's.
    return palette[static_cast<std::size_t>(std::abs(tool)) % palette.size()];
}

Picture drawToolpath(const Toolpath& path, View view, int width, int height)
{
    // The same step is handed to Toolpath::walk in the bounds pass and in the drawing pass, so
    // both passes visit the same points.
    constexpr double ChordAngle = 0.05;
    Picture picture;
    picture.width = std::max(width, 2 * Margin + 1);
    picture.height = std::max(height, 2 * Margin + 1);
    // Every byte is 255, the Background colour, before anything is drawn.
    picture.rgb.assign(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3, 255);
    // The path's bounds in the view, arcs included.
    double minX = std::numeric_limits<double>::max(), minY = minX, maxX = -minX, maxY = -minX;
    const auto widen = [&](const std::array<float, 3>& point) {
        const auto [x, y] = projected(point, view);
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    };
    widen(path.start);
    std::array<float, 3> from = path.start;
    for (const Segment& segment : path.segments) {
        Toolpath::walk(from, segment, ChordAngle, 0, widen);
        from = segment.end;
    }
    // A path without segments gives the blank picture, before any scale is computed.
    if (path.segments.empty()) return picture;
    // The floor keeps a flat path from dividing by zero: a path along X seen in the YZ view gets a
    // huge scale on that axis and is centred.
    const double spanX = std::max(maxX - minX, 1e-6), spanY = std::max(maxY - minY, 1e-6);
    // One scale for both axes keeps the shape's proportions: in a 200 × 100 picture, a 50 × 10 mm
    // span gives min(180 / 50, 80 / 10) = 3.6.
    const double scale = std::min((picture.width - 2 * Margin) / spanX, (picture.height - 2 * Margin) / spanY);
    // Centred, the Y of the view upwards.
    const double offsetX = Margin + ((picture.width - 2 * Margin) - spanX * scale) / 2;
    const double offsetY = Margin + ((picture.height - 2 * Margin) - spanY * scale) / 2;
    const auto screen = [&](const std::array<float, 3>& p) {
        const auto [x, y] = projected(p, view);
        // The vertical coordinate is flipped because picture rows run top to bottom, while the
        // view's up is positive.
        return std::array<double, 2>{offsetX + (x - minX) * scale, picture.height - 1 - (offsetY + (y - minY) * scale)};
    };
    Canvas canvas(picture);
    from = path.start;
    for (const Segment& segment : path.segments) {
        const bool rapid = segment.kind == Segment::Rapid;
        const auto colour = rapid ? RapidColour : toolColour(segment.tool);
        auto last = screen(from);
        // Each point walk gives is joined to the previous screen point, so an arc becomes a chain
        // of short lines carrying one dash count.
        Toolpath::walk(from, segment, ChordAngle, 0, [&](const std::array<float, 3>& point) {
            const auto next = screen(point);
            canvas.line(last[0], last[1], next[0], next[1], colour, rapid);
            last = next;
        });
        from = segment.end;
    }
    return picture;
}

bool writePng(const Picture& picture, const std::string& path, std::string& error)
{
    std::string header;
    // Width, then height, each as 4 big-endian bytes, start the IHDR data.
    for (const std::uint32_t value : {static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height)})
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((value >> shift) & 0xFF);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter method, no interlace
    std::ostringstream compressed;
    {
        // A zlib stream at level 6; the inner scope makes sure the stream is closed and flushed
        // before compressed.str() is read.
        Poco::DeflatingOutputStream deflate(compressed, Poco::DeflatingStreamBuf::STREAM_ZLIB, 6);
        const std::size_t row = static_cast<std::size_t>(picture.width) * 3;
        for (int y = 0; y < picture.height; ++y) {
            // Every row starts with a filter-type byte of 0 ahead of its width * 3 pixel bytes.
            deflate.put('\0');  // each row unfiltered
            deflate.write(reinterpret_cast<const char*>(picture.rgb.data()) + static_cast<std::size_t>(y) * row,
                          static_cast<std::streamsize>(row));
        }
        deflate.close();
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", compressed.str());
    appendChunk(png, "IEND", "");
    ReplacementFile out(path);
    // A failure at opening, writing or committing fills `error` with the path in front of the
    // file's message, and false is returned.
    if (!out.ok() || !out.write(png.data(), png.size()) || !out.commit()) {
        error = path + ": " + out.error();
        return false;
    }
    return true;
}

}  // namespace kv::program
