#include "shop/shoppush.h"

#include <ctime>

namespace kv {
namespace {

constexpr std::int64_t PushBatch = 1000;
const std::string RetryAfterKey = "retry_after";
const std::string SaidKey = "refusal_said";

}  // namespace

PushOutcome pushWaiting(Journal& journal, ShopServer& server, const PcIdentity& pc)
{
    PushOutcome outcome;
    for (;;) {
        const std::vector<JournalEntry> batch = journal.waitingForShop(PushBatch);
        if (batch.empty()) break;
        if (!server.push(pc, batch)) {
            outcome.error = server.error();
            outcome.refused = server.refused();
            break;
        }
        std::vector<std::int64_t> ids;
        for (const JournalEntry& entry : batch) ids.push_back(entry.id);
        if (!journal.markSentToShop(ids)) {
            // The server has them; they go again next time and are ignored there.
            outcome.error = "журнал не отметил отправленные записи: " + journal.notice();
            break;
        }
        outcome.sent += static_cast<std::int64_t>(batch.size());
        if (static_cast<std::int64_t>(batch.size()) < PushBatch) break;
    }
    outcome.waiting = journal.waitingForShopCount();
    return outcome;
}

PushOutcome pushAfterTransfer(Journal& journal, const ShopConnection& connection, const PcIdentity& pc, std::string& said,
                              int retrySeconds)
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
    ShopServer server(connection);
    if (server.open()) {
        outcome = pushWaiting(journal, server, pc);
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
