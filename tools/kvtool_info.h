// kvtool info: the facts of part programs (number, tools, extents, path
// lengths, an estimated run time, warnings).
#pragma once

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

void addInfoVerb(CLI::App& tool, InfoArguments& arguments);
int kvtoolInfo(const InfoArguments& arguments);
