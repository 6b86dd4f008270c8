#include "shop/shoppush.h"

#include <algorithm>
#include <ctime>

namespace kv {
namespace {

constexpr std::int64_t PushBatch = 1000;
const std::string RetryAfterKey = "retry_after";
const std::string SaidKey = "refusal_said";

}  // namespace

PushOutcome pushWaiting(Journal& journal, ShopServer& server, const PcIdentity& pc, std::chrono::steady_clock::time_point deadline)
{
    PushOutcome outcome;
    std::string journalId = journal.identity();
    for (;;) {
        if (journalId.empty()) {
            outcome.error = "журнал не хранит своего имени для сервера цеха: " + journal.notice();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        const std::vector<JournalEntry> batch = journal.waitingForShop(PushBatch);
        if (batch.empty()) break;
        PushCounts counts;
        bool pushed = server.push(pc, journalId, batch, counts);
        if (pushed && !counts.clashing.empty()) {
            // A copy of this journal was pushed from another PC: this one
            // takes a name of its own, and the entries that met the copy's
            // go again under it.
            std::vector<JournalEntry> again;
            for (const JournalEntry& entry : batch)
                if (std::find(counts.clashing.begin(), counts.clashing.end(), entry.id) != counts.clashing.end()) again.push_back(entry);
            journalId = journal.renewIdentity();
            outcome.journalRenamed = true;
            PushCounts renamed;
            pushed = !journalId.empty() && server.push(pc, journalId, again, renamed) && renamed.clashing.empty();
            counts.stored += renamed.stored;
            counts.heldAlready += renamed.heldAlready;
            if (!pushed && server.error().empty()) outcome.error = "записи журнала не отправлены под его новым именем";
        }
        if (!pushed) {
            if (outcome.error.empty()) outcome.error = server.error();
            outcome.refused = server.refused();
            break;
        }
        std::vector<std::int64_t> ids;
        for (const JournalEntry& entry : batch) ids.push_back(entry.id);
        if (!journal.markSentToShop(ids)) {
            // The server has them; they go again next time and are found held there.
            outcome.error = "журнал не отметил отправленные записи: " + journal.notice();
            break;
        }
        outcome.sent += counts.stored;
        outcome.heldAlready += counts.heldAlready;
        if (static_cast<std::int64_t>(batch.size()) < PushBatch) break;
    }
    outcome.waiting = journal.waitingForShopCount();
    return outcome;
}

PushOutcome pushAfterTransfer(Journal& journal, const ShopConnection& connection, const PcIdentity& pc, std::string& said,
                              int retrySeconds, int budgetMs, const std::atomic<bool>* stop)
{
    said.clear();
    PushOutcome outcome;
    outcome.waiting = journal.waitingForShopCount();
    if (connection.empty() || outcome.waiting == 0) return outcome;
    const std::time_t now = std::time(nullptr);
    const std::string retryAfter = journal.shopState(RetryAfterKey);
    if (!retryAfter.empty() && std::strtoll(retryAfter.c_str(), nullptr, 10) > now) {
        outcome.error = "сервер цеха недавно был недоступен: записи ждут";
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    ShopServer server(connection, budgetMs);
    server.stopWhen(stop);
    if (server.open()) {
        outcome = pushWaiting(journal, server, pc, deadline);
    } else {
        outcome.error = server.error();
        outcome.refused = server.refused();
    }
    if (outcome.error.empty()) {
        journal.setShopState(RetryAfterKey, "");
        journal.setShopState(SaidKey, "");
        return outcome;
    }
    journal.setShopState(RetryAfterKey, std::to_string(now + retrySeconds));
    if (outcome.refused && journal.shopState(SaidKey) != outcome.error) {
        journal.setShopState(SaidKey, outcome.error);
        said = outcome.error;
    }
    return outcome;
}

}  // namespace kv
