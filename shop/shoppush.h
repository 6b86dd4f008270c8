// The local journal's entries on their way to the shop's server: written
// locally first, sent in the order written, marked sent once the server
// holds them. A push cut anywhere sends the rest next time, and the server
// keeps each entry once.
#pragma once

#include "core/journal.h"
#include "shop/shopserver.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kv {

struct PushOutcome {
    // Entries the server took now, and entries it held already as they are
    // (sent before, their mark lost to a cut push).
    std::int64_t sent = 0;
    std::int64_t heldAlready = 0;
    // The server held other entries under this journal's name: a copy of
    // it was pushed from another PC. The journal took a new name and its
    // entries went under it.
    bool journalRenamed = false;
    std::int64_t waiting = 0;  // still waiting after the push
    // Empty when every waiting entry went; else why not.
    std::string error;
    bool refused = false;
};

// Sends every waiting entry, in batches; no batch begins after `deadline`
// (what is left waits for the next push).
PushOutcome pushWaiting(Journal& journal, ShopServer& server, const PcIdentity& pc,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// After a transfer: sends what waits when a server is set, unless the last
// attempt failed within `retrySeconds` (a server that is away costs each
// transfer nothing). The whole push, from the connection on, takes at most
// about `budgetMs` (each statement bounded by it); what is left waits.
// `said` gets a refusal's words the first time they appear, empty
// otherwise: the same refusal is said once.
// A wait for the server ends at once when `stop` is set.
PushOutcome pushAfterTransfer(Journal& journal, const ShopConnection& connection, const PcIdentity& pc, std::string& said,
                              int retrySeconds = 60, int budgetMs = 3000, const std::atomic<bool>* stop = nullptr);

}  // namespace kv
