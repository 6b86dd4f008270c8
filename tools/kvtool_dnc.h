// kvtool dnc: the DNC server's lines (status), a send queued on one of them,
// and a stop, through the server's control socket.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct DncArguments {
    // status, send or stop.
    std::string action;
    std::string machine;
    std::string file;
    bool drip = false;
    bool json = false;
    // The shop's lines, from its server; a send queued there.
    bool shop = false;
    // send --shop --wait: seconds to wait for the outcome; 0: none.
    int waitSeconds = 0;
    std::string socket;
};

void addDncVerb(CLI::App& tool, DncArguments& arguments);
int kvtoolDnc(const DncArguments& arguments);

// The machine whose line the DNC server holds on `port`, when a server
// answers and serves it; empty otherwise.
std::string dncMachineOnPort(const std::string& port);
