/*
 * Plans a restart of a program at a block, asked for by sequence number, line or text. One pass
 * finds the block's line, blockStates gives the control's state before each block of the main
 * program, and the state at that line is written as a header of G and M codes, followed by the
 * text from that line on. A block inside a canned cycle or under cutter radius compensation, or
 * one whose state is not known, is refused. The refusal names the nearest earlier block that would
 * be accepted. Messages are in Russian, for the operator.
 */
#include "program/restart.h"

#include "core/text.h"
#include "program/gcodeblock.h"
#include "program/programtext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kv::program {
namespace {

std::string number(double value)
{
    char text[32];
    // Four decimals with trailing zeros dropped, and a value smaller than 0.00005 written as 0, so
    // "-0." never appears. For example, 12.5 gives "12.5000" and then "12.5", and 12 gives "12.".
    std::snprintf(text, sizeof text, "%.4f", std::abs(value) < 0.00005 ? 0.0 : value);
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    return shown;  // always with its point: "12.", "-0.5"
}

std::string_view trimLeft(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '/')) text.remove_prefix(1);
    return text;
}

// Is this block the one the restart asks for?
bool isWanted(const Block& block, std::string_view line, const RestartAt& at, double wantedNumber)
{
    // A text is matched anywhere in the raw line, comments included.
    if (at.by == RestartAt::By::Text) return line.find(at.value) != std::string_view::npos;
    if (!block.words.empty() && block.words.front().letter == 'N' && block.words.front().value == wantedNumber) return true;
    // A macro statement's words are not read: its number is.
    const std::string_view raw = trimLeft(line);
    // At most 12 characters after the N are read, and atof stops at the first character that is
    // not part of a number: "N100#1=2" gives 100.
    return block.macro && !raw.empty() && (raw[0] == 'N' || raw[0] == 'n') && std::atof(std::string(raw.substr(1, 12)).c_str()) == wantedNumber;
}

// The block's line the restart asks for; 0 when there is none. One pass
// over the text, however long.
int wantedLine(std::string_view text, const RestartAt& at)
{
    // A line number is taken as written and is not checked against the text. A value that is not a
    // number gives 0, which is then refused.
    if (at.by == RestartAt::By::Line) return std::atoi(at.value.c_str());
    // The N is dropped, so "N100" and "100" look for the same number.
    const std::string digits = !at.value.empty() && (at.value[0] == 'N' || at.value[0] == 'n') ? at.value.substr(1) : at.value;
    const double wantedNumber = std::atof(digits.c_str());
    TextInMemory lines(text);
    BlockReader reader;
    std::string_view line;
    std::uint64_t offset = 0, next = 0;
    // Every line is counted, empty ones too, so the numbers match the file's lines, and the first
    // matching block wins.
    for (int lineNumber = 1; lines.lineAt(offset, line, next); ++lineNumber, offset = next) {
        const Block& block = reader.read(line, lineNumber);
        if (block.hasSomething() && isWanted(block, line, at, wantedNumber)) return lineNumber;
    }
    return 0;
}

std::string why(const BlockState& state)
{
    // The cycle is checked first. A block that itself ends the cycle or the compensation is
    // accepted, since it leaves that mode.
    if (state.inCycle && !state.endsCycle) return "кадр внутри постоянного цикла";
    if (state.compensation && !state.endsCompensation) return "кадр под коррекцией на радиус (G41/G42)";
    return {};
}

}  // namespace

Restart planRestart(std::string_view text, const RestartAt& at, const MachineSettings& machine, double safeHeight)
{
    Restart restart;
    const int line = wantedLine(text, at);
    if (line <= 0) {
        restart.refusal = "кадр «" + visibleText(at.value) + "» не найден";
        return restart;
    }
    const auto [states, uncertainFrom] = blockStates(text, machine);
    // The first state at or after the wanted line, which must be that line itself.
    const auto found = std::find_if(states.begin(), states.end(), [&](const BlockState& s) { return s.line >= line; });
    if (found == states.end() || found->line != line) {
        // A line at or past the point where the path stops being known is refused for that reason;
        // otherwise the line is no block of the main program.
        if (uncertainFrom && line >= uncertainFrom)
            restart.refusal = "после макрооператора (строка " + std::to_string(uncertainFrom) + ") состояние станка не известно";
        else
            restart.refusal = "строка " + std::to_string(line) + " не кадр основной программы (подпрограмма, комментарий или после конца)";
    } else {
        restart.refusal = why(*found);
    }
    if (!restart.refusal.empty()) {
        // The nearest block before it where a restart is possible.
        const auto before = std::find_if(states.rbegin(), states.rend(), [&](const BlockState& s) { return s.line < line && why(s).empty(); });
        if (before != states.rend()) restart.refusal += "; начать можно со строки " + std::to_string(before->line) + ": «" +
                                                        visibleText(trimBlanks(std::string(lineOfText(text, before->line)))) + "»";
        return restart;
    }
    const BlockState& s = *found;
    restart.line = line;
    // States hold millimetres, so in inch mode each coordinate is divided by 25.4. The safe height
    // is added in millimetres first: 50.8 mm is written as "2.".
    const double unit = s.inch ? 25.4 : 1;
    const auto coordinate = [&](double mm) { return number(mm / unit); };
    std::string h = "%\n";
    if (s.number) h += "O" + std::to_string(*s.number) + " ";
    h += "(RESTART AT LINE " + std::to_string(line) + ")\n";
    h += std::string(s.inch ? "G20" : "G21") + " G" + std::to_string(s.plane) + " G90 G" + std::to_string(s.workOffset) + " G40 G80\n";
    // On a lathe the tool's number is repeated as its offset, so tool 3 is written T0303; on a
    // mill it is T3 M06.
    if (s.tool > 0) h += machine.lathe ? "T" + std::to_string(s.tool * 100 + s.tool) + "\n" : "T" + std::to_string(s.tool) + " M06\n";
    if (s.lengthOffset > 0) h += "G43 H" + std::to_string(s.lengthOffset) + "\n";
    // The spindle is started only when the state has it turning (3 or 4), with rpm rounded to a
    // whole number.
    if (s.spindle == 3 || s.spindle == 4) h += "S" + std::to_string(std::lround(s.rpm)) + " M0" + std::to_string(s.spindle) + "\n";
    if (s.coolant == 7 || s.coolant == 8) h += "M0" + std::to_string(s.coolant) + "\n";
    // The feed is written as the program wrote it, in its own units and per minute or per
    // revolution, and is not converted.
    const std::string feed = s.feed > 0 ? " F" + number(s.feed) : std::string();
    if (machine.lathe) {
        // Clear of the work in Z, to the start's diameter, then in at feed.
        h += "G00 Z" + coordinate(s.position[2] + safeHeight) + "\n";
        h += "G00 X" + coordinate(s.position[0]) + "\n";
        h += "G01 Z" + coordinate(s.position[2]) + feed + "\n";
    } else {
        h += "G00 Z" + coordinate(s.position[2] + safeHeight) + "\n";
        h += "G00 X" + coordinate(s.position[0]) + " Y" + coordinate(s.position[1]) + "\n";
        h += "G01 Z" + coordinate(s.position[2]) + feed + "\n";
    }
    // The modal motion and distance mode the block was written under.
    h += "G0" + std::to_string(s.motion) + (s.absolute ? "" : " G91") + "\n";
    restart.header = h;
    // The text from the start of the wanted line, so the block itself runs right after the header.
    restart.rest = std::string(text.substr(offsetOfLine(text, line)));
    return restart;
}

}  // namespace kv::program
