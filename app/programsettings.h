// How the chosen machine's programs are read (lathe, least increment, rapid
// rate, tool change time, travel), for the window's views of programs;
// the defaults where no machine is chosen.
#pragma once

#include "core/settings.h"
#include "program/programfacts.h"

#include <string>

kv::program::MachineSettings machineProgramSettings(const kv::TIniFile& ini, const std::string& machineName);
