/*
 * Compares the facts of two programs item by item and returns one line for each item whose printed
 * text differs, naming both sides. Each value is formatted first, so any difference too small to
 * show in its text gives no line. The lines always come in the same order: extents for each axis,
 * time, tools, path lengths, block count, program number and end.
 */
#include "program/factsdifferences.h"

#include <cmath>
#include <cstdio>

namespace kv::program {
namespace {

// Values with a magnitude under 0.0005 print as 0.000, so -0.0004 gives "0.000" rather than
// "-0.000" and cannot differ from a plain zero.
std::string millimetres(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::abs(value) < 0.0005 ? 0.0 : value);
    return text;
}

std::string extentsText(const Extents& extents, std::size_t axis)
{
    // An empty extent gives "нет"; otherwise "min…max", such as "-5.000…12.500".
    return extents.empty ? std::string("нет") : millimetres(extents.min[axis]) + "…" + millimetres(extents.max[axis]);
}

std::string toolsText(const std::vector<ToolCall>& tools)
{
    // Calls are listed in order with repeats kept, so tools 1, 5, 1 give "T1 T5 T1".
    if (tools.empty()) return "нет";
    std::string text;
    for (const ToolCall& call : tools) {
        text += text.empty() ? "T" : " T";
        text += std::to_string(call.tool);
    }
    return text;
}

std::string numberText(const Facts& facts)
{
    // A program without a number gives "без номера"; number 1234 gives "O1234".
    if (!facts.number) return "без номера";
    std::string text = "O";
    text += std::to_string(*facts.number);
    return text;
}

}  // namespace

std::vector<std::string> factsDifferences(const Facts& left, const Facts& right, const std::string& leftName, const std::string& rightName)
{
    std::vector<std::string> lines;
    // Each line reads "what: leftName a, rightName b".
    const auto differ = [&](const std::string& what, const std::string& a, const std::string& b) {
        if (a != b) lines.push_back(what + ": " + leftName + " " + a + ", " + rightName + " " + b);
    };
    static const char axes[] = "XYZ";
    for (std::size_t axis = 0; axis < 3; ++axis) {
        differ(std::string("границы на подаче по ") + axes[axis], extentsText(left.feedExtents, axis), extentsText(right.feedExtents, axis));
        differ(std::string("границы на быстром ходу по ") + axes[axis], extentsText(left.rapidExtents, axis),
               extentsText(right.rapidExtents, axis));
    }
    differ("время", durationText(left.seconds), durationText(right.seconds));
    differ("инструменты", toolsText(left.tools), toolsText(right.tools));
    differ("путь на подаче, мм", millimetres(left.feedLengthMm), millimetres(right.feedLengthMm));
    differ("путь на быстром ходу, мм", millimetres(left.rapidLengthMm), millimetres(right.rapidLengthMm));
    differ("кадров", std::to_string(left.blocks), std::to_string(right.blocks));
    differ("программа", numberText(left), numberText(right));
    differ("конец M02/M30", left.ends ? "есть" : "нет", right.ends ? "есть" : "нет");
    return lines;
}

}  // namespace kv::program
