// kvtool machines, and the machine --machine names.
#pragma once

#include "core/machines.h"
#include "tools/kvtool.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct MachinesArguments {
    // empty (list), add, edit, remove, export or import.
    std::string action;
    std::string name;
    std::string file;
    // The fields add and edit set, as given on the line.
    std::vector<std::function<void(kv::Machine&)>> edits;
    // How import settles a name the list already has; none: it asks.
    std::optional<kv::ClashChoice> clash;
    // The shop's list from its server.
    bool shop = false;
};

namespace CLI {
class App;
}

void addMachinesVerb(CLI::App& tool, MachinesArguments& arguments);
int kvtoolMachines(const MachinesArguments& arguments);
// The machine of that name in the settings file; nullopt (said, with the
// known names) when there is none.
std::optional<kv::Machine> machineNamed(const std::string& name);
