// The DNC lines of the whole shop on its server: which DNC server holds each
// machine's line (a session-level advisory lock per machine, so a line is
// never driven by two servers and a server that dies lets go of it), and
// what each line is doing (a row per machine, written by its holder). The
// tables are made on first use, outside the journal's schema version: a
// loader that knows nothing of DNC reads the shop as before.
#pragma once

#include "shop/shopserver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct ShopLineState {
    std::string machine;
    std::string pc;  // the holder's name
    std::string port;
    std::string state;
    std::string text;
    std::string program;
    int percent = -1;
    std::int64_t bytes = 0;
    std::int64_t since = 0;  // UTC seconds
    std::string lastResult;
    // Not written for longer than StaleAfterSeconds, or marked so by its
    // holder as it stopped.
    bool stale = false;
};

namespace shopdnc {
// A holder writes its lines at least this often, changed or not.
inline constexpr int HeartbeatSeconds = 5;
inline constexpr int StaleAfterSeconds = 15;
// Shown for a line whose state is stale.
inline constexpr const char* NoContact = "нет связи с сервером DNC";
}  // namespace shopdnc

bool prepareDncTables(ShopServer& server);
// Takes the machine's line for this connection's session: true when the
// session holds it now (again), false when another holds it; nullopt when
// the server could not be asked.
std::optional<bool> takeDncLine(ShopServer& server, const std::string& machine);
bool releaseDncLine(ShopServer& server, const std::string& machine);
// The PC whose state row the machine's line has; empty when none.
std::string dncLineHolder(ShopServer& server, const std::string& machine);
bool writeDncLineState(ShopServer& server, const ShopLineState& state);
// Every line `pc` wrote, marked as no longer written (its server stopped).
bool markDncLinesStale(ShopServer& server, const std::string& pc);
std::optional<std::vector<ShopLineState>> dncLineStates(ShopServer& server);

// Sends through the shop's server: a queue of programs for the machines'
// lines, each taken by the server that holds the line and done once.
//
// A send is waiting, then taken (by a holder's session), then sending (the
// holder is about to hand it to the line), then done, failed or
// interrupted. A taken send whose holder's session has ended goes back to
// waiting: nothing of it reached the machine. A sending one whose holder's
// session ended before it wrote the outcome is interrupted, never sent
// again: part of it may have reached the machine.
struct ShopSend {
    std::int64_t id = 0;
    std::string machine;
    std::string name;
    std::string bytes;
    bool drip = false;
    std::string who;
};
struct ShopSendState {
    std::string machine;
    std::string state;
    std::string takenBy;
    std::string outcome;
};
namespace shopdnc {
inline constexpr const char* SendsChannel = "kvdnc_sends";
}
// Queues a send and tells the holders; its id, or nullopt with the server's error.
std::optional<std::int64_t> queueDncSend(ShopServer& server, const std::string& machine, const std::string& name, const std::string& bytes,
                                         bool drip, const std::string& who);
// The oldest waiting send of the machine, taken for `pc`; false when the
// server could not be asked, `taken` empty when none waits.
bool takeDncSend(ShopServer& server, const std::string& machine, const std::string& pc, std::optional<ShopSend>& taken);
bool markDncSendSending(ShopServer& server, std::int64_t id);
bool finishDncSend(ShopServer& server, std::int64_t id, const std::string& state, const std::string& outcome);
// Sends whose holder's session has ended: back to waiting, or interrupted.
bool recoverDncSends(ShopServer& server);
std::optional<ShopSendState> dncSendState(ShopServer& server, std::int64_t id);
bool listenForDncSends(ShopServer& server);
// A send this server took on a connection it has lost, carried over to the
// new one, so that it is not taken for a dead server's.
bool adoptDncSend(ShopServer& server, std::int64_t id);

}  // namespace kv
