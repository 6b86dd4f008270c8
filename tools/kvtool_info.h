// kvtool info and plot: the facts of part programs (number, tools, extents,
// path lengths, an estimated run time, warnings), and a picture of a path.
#pragma once

#include "core/machines.h"
#include "program/programfacts.h"

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct InfoArguments {
    std::vector<std::string> files;
    bool csv = false;
    kv::program::MachineSettings machine;
};

struct PlotArguments {
    std::string file;
    std::string png;
    std::string view = "xy";
    std::string size = "800x600";
    kv::program::MachineSettings machine;
};

// The chosen machine's way with programs, where the verb's own options do not say otherwise.
void takeMachineProgram(const CLI::App& verb, const kv::MachineProgram& machine, kv::program::MachineSettings& settings);

void addInfoVerb(CLI::App& tool, InfoArguments& arguments);
int kvtoolInfo(const InfoArguments& arguments);
void addPlotVerb(CLI::App& tool, PlotArguments& arguments);
int kvtoolPlot(const PlotArguments& arguments);
