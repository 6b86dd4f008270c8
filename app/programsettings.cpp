/*
 * Gives a named machine's part program settings from the settings file's machines, or defaults
 * when no machine applies.
 */
#include "app/programsettings.h"

#include "core/machines.h"

kv::program::MachineSettings machineProgramSettings(const kv::TIniFile& ini, const std::string& machineName)
{
    kv::program::MachineSettings settings;
    // An empty name or an unknown machine yields default-constructed settings.
    if (machineName.empty()) return settings;
    const std::vector<kv::Machine> machines = kv::readMachines(ini);
    const kv::Machine* machine = kv::findMachine(machines, machineName);
    if (!machine) return settings;
    settings.lathe = machine->program.lathe;
    settings.leastIncrement = machine->program.leastIncrement;
    settings.rapidMmPerMin = machine->program.rapidMmPerMin;
    settings.toolChangeSeconds = machine->program.toolChangeSeconds;
    settings.travel = machine->program.travel;
    return settings;
}
