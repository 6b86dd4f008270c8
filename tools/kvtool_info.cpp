/*
 * Reads CNC part programs and reports on them: info prints each program's facts as indented text
 * or as one CSV row, and plot draws the toolpath into a PNG file. Both subcommands are registered
 * with CLI11 and share the machine options. takeMachineProgram fills in a machine profile's values
 * for every option not given on the command line. Subprograms called by number are looked up as
 * files beside the program. plot reads the whole file, up to a size cap, while info streams it
 * through TextInFile.
 */
#include "tools/kvtool_info.h"

#include "core/journal.h"
#include "core/text.h"
#include "program/pathpicture.h"
#include "program/programtext.h"
#include "tools/kvtool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Files larger than 512 MiB are treated as unreadable.
constexpr std::uintmax_t MaxProgramBytes = 512ULL * 1024 * 1024;

std::optional<std::string> readProgram(const std::filesystem::path& path)
{
    std::error_code error;
    // The error_code overloads never throw. A failed file_size returns the largest uintmax_t,
    // which exceeds the cap, so it also yields nullopt.
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) > MaxProgramBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A subprogram in another file: O1234 beside the program, with the usual extensions.
kv::program::ProgramLookup besides(const std::filesystem::path& file)
{
    // The folder is captured by value so the lookup outlives this call. Number 12 is padded to
    // "0012", then O0012, O12 and 0012 are tried, each with nine extensions; the first readable
    // file wins.
    return [folder = file.parent_path()](unsigned long number) -> std::optional<std::string> {
        std::string padded = std::to_string(number);
        if (padded.size() < 4) padded.insert(0, 4 - padded.size(), '0');
        for (const std::string& stem : {"O" + padded, "O" + std::to_string(number), padded})
            for (const char* extension : {"", ".nc", ".NC", ".txt", ".tap", ".cnc", ".prg", ".min", ".mpf"})
                if (auto text = readProgram(folder / (stem + extension))) return text;
        return std::nullopt;
    };
}

// Three fixed decimals, for example 1.5 becomes "1.500".
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string csvHeader()
{
    // The header and rows end in CRLF, and these columns must follow the order in which csvLine
    // writes them.
    return "file,number,first_comment,bytes,blocks,tools,feed_min_x,feed_max_x,feed_min_y,feed_max_y,feed_min_z,feed_max_z,"
           "rapid_min_x,rapid_max_x,rapid_min_y,rapid_max_y,rapid_min_z,rapid_max_z,feed_length_mm,rapid_length_mm,seconds,"
           "uncertain_from_line,warnings\r\n";
}

std::string csvLine(const std::string& file, const kv::program::Facts& f)
{
    std::string tools;
    // The tools are joined as "T1 T2 T5".
    for (const auto& t : f.tools) tools += (tools.empty() ? "T" : " T") + std::to_string(t.tool);
    std::string warnings;
    // The warnings are joined as "12: text; 40: text".
    for (const auto& w : f.warnings) warnings += (warnings.empty() ? "" : "; ") + std::to_string(w.line) + ": " + w.text;
    std::string line = kv::journalCsvCell(file) + "," + (f.number ? std::to_string(*f.number) : std::string()) + "," +
                       kv::journalCsvCell(f.firstComment) + "," + std::to_string(f.bytes) + "," + std::to_string(f.blocks) + "," +
                       kv::journalCsvCell(tools);
    // Feed extents come before rapid extents, with a min and max for x, y and z. Empty extents
    // leave both cells blank, so every row keeps 23 columns.
    for (const auto* extents : {&f.feedExtents, &f.rapidExtents})
        for (std::size_t axis = 0; axis < 3; ++axis)
            line += extents->empty ? ",," : "," + number(extents->min[axis]) + "," + number(extents->max[axis]);
    // An uncertainFromLine of 0 leaves the cell empty.
    line += "," + number(f.feedLengthMm) + "," + number(f.rapidLengthMm) + "," + number(f.seconds) + "," +
            (f.uncertainFromLine ? std::to_string(f.uncertainFromLine) : std::string()) + "," + kv::journalCsvCell(warnings);
    return line + "\r\n";
}

}  // namespace

void takeMachineProgram(const CLI::App& verb, const kv::MachineProgram& machine, kv::program::MachineSettings& settings)
{
    // A count of 0 means the option was not given, so the machine's value replaces the default.
    // Travel always comes from the machine.
    if (verb.count("--lathe") == 0) settings.lathe = machine.lathe;
    if (verb.count("--least-increment") == 0) settings.leastIncrement = machine.leastIncrement;
    if (verb.count("--rapid") == 0) settings.rapidMmPerMin = machine.rapidMmPerMin;
    if (verb.count("--tool-change") == 0) settings.toolChangeSeconds = machine.toolChangeSeconds;
    settings.travel = machine.travel;
}

namespace {

// How the machine reads and runs programs.
void addMachineOptions(CLI::App* verb, kv::program::MachineSettings& machine)
{
    verb->add_flag("--lathe", machine.lathe, "a lathe: the XZ plane, X as a diameter, U and W incremental");
    verb->add_option("--least-increment", machine.leastIncrement,
                     "millimetres a unit of a number without a decimal point (0.001; 1 for whole millimetres)")
        ->check(CLI::PositiveNumber);
    verb->add_option("--rapid", machine.rapidMmPerMin, "the machine's rapid rate in mm/min (10000)")->check(CLI::PositiveNumber);
    verb->add_option("--tool-change", machine.toolChangeSeconds, "seconds a tool change takes (5)")->check(CLI::NonNegativeNumber);
}

}  // namespace

void addInfoVerb(CLI::App& tool, InfoArguments& arguments)
{
    CLI::App* verb = tool.add_subcommand("info", "what part programs say of themselves: number, tools, extents, path, run time, warnings");
    verb->add_option("FILE", arguments.files, "part programs")->required();
    verb->add_flag("--csv", arguments.csv, "one line of CSV per program");
    addMachineOptions(verb, arguments.machine);
}

void addPlotVerb(CLI::App& tool, PlotArguments& arguments)
{
    CLI::App* verb = tool.add_subcommand("plot", "draw a part program's toolpath as a PNG picture, without a display");
    verb->add_option("FILE", arguments.file, "the part program")->required();
    verb->add_option("--png", arguments.png, "the picture to write")->required();
    verb->add_option("--view", arguments.view, "xy, xz, yz or iso (xy)")->check(CLI::IsMember({"xy", "xz", "yz", "iso"}));
    verb->add_option("--size", arguments.size, "WIDTHxHEIGHT in pixels (800x600)");
    addMachineOptions(verb, arguments.machine);
}

int kvtoolPlot(const PlotArguments& arguments)
{
    int width = 0, height = 0;
    // Both sides must be 32 to 8192 pixels; "800x600" passes and "20x600" exits with 2.
    if (std::sscanf(arguments.size.c_str(), "%dx%d", &width, &height) != 2 || width < 32 || height < 32 || width > 8192 || height > 8192) {
        sayLine("kvtool plot: --size " + arguments.size + ": WIDTHxHEIGHT, each 32 to 8192");
        return 2;
    }
    // An unreadable file, or one over the size cap, exits with 1.
    const auto text = readProgram(arguments.file);
    if (!text) {
        sayLine("kvtool plot: " + arguments.file + ": не читается");
        return 1;
    }
    kv::program::Toolpath path;
    // programFacts also fills path, which is drawn below.
    const kv::program::Facts facts = kv::program::programFacts(*text, arguments.machine, besides(arguments.file), &path);
    // Any other view falls back to XY.
    const kv::program::View view = arguments.view == "xz"   ? kv::program::View::XZ
                                   : arguments.view == "yz" ? kv::program::View::YZ
                                   : arguments.view == "iso" ? kv::program::View::Iso
                                                             : kv::program::View::XY;
    std::string error;
    if (!kv::program::writePng(kv::program::drawToolpath(path, view, width, height), arguments.png, error)) {
        sayLine("kvtool plot: " + error);
        return 1;
    }
    // The picture is written even when part of the path is uncertain; the warning comes after.
    if (facts.uncertainFromLine)
        sayLine("kvtool plot: путь после строки " + std::to_string(facts.uncertainFromLine) + " не определён (" + facts.uncertainWhy + ")");
    return 0;
}

int kvtoolInfo(const InfoArguments& arguments)
{
    int status = 0;
    // The CSV header is written once, before any file.
    if (arguments.csv) std::fputs(csvHeader().c_str(), stdout);
    for (const std::string& file : arguments.files) {
        // Read as it is run: a program of millions of blocks is never held whole.
        auto text = std::make_unique<kv::program::TextInFile>();
        // A file that cannot be opened sets exit status 1, but the remaining files are still read.
        if (!text->open(file)) {
            sayLine("kvtool info: " + file + ": не читается (не файл)");
            status = 1;
            continue;
        }
        const kv::program::Facts facts = kv::program::programFacts(std::move(text), arguments.machine, besides(file));
        if (arguments.csv) {
            std::fputs(csvLine(file, facts).c_str(), stdout);
            continue;
        }
        // The file name is printed first, then each fact on an indented line.
        std::printf("%s\n", kv::visibleText(file).c_str());
        for (const std::string& line : kv::program::factsText(facts)) std::printf("  %s\n", line.c_str());
    }
    return status;
}
