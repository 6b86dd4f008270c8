// kvtool journal, and the journal entries of the verbs that transfer.
#include "tools/kvtool.h"

#include "core/journal.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

bool journalWanted = true;

std::string absolutePath(const std::string& path)
{
    std::error_code error;
    const auto full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

void recordInJournal(kv::JournalEntry& entry)
{
    if (!journalWanted) return;
    entry.access = "kvtool";
    kv::Journal journal(kv::Journal::defaultPath());
    if (!journal.notice().empty()) std::fprintf(stderr, "kvtool: журнал передач: %s\n", journal.notice().c_str());
    if (journal.ok() && !journal.record(entry))
        std::fprintf(stderr, "kvtool: журнал передач: %s\n", journal.notice().c_str());
}

namespace {

int journalUsage()
{
    std::fprintf(stderr, "usage: kvtool journal [--since YYYY-MM-DD] [--machine TEXT] [--failed] [--csv]\n");
    return 2;
}

bool isDate(const std::string& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

std::string sizeText(const kv::JournalEntry& e)
{
    return std::to_string(e.bytes) + (e.expectedBytes >= 0 ? "/" + std::to_string(e.expectedBytes) : std::string());
}

// One line an entry; tabs and line ends inside a message become blanks.
std::string line(const kv::JournalEntry& e)
{
    std::string message = e.message;
    for (char& c : message)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return e.timeUtc + '\t' + e.channel + '\t' + e.direction + '\t' + e.machine + '\t' + e.remoteName + '\t' + e.localPath +
           '\t' + sizeText(e) + '\t' + e.result + '\t' + e.sha256 + '\t' + message + '\n';
}

}  // namespace

int kvtoolJournal(int argc, char* argv[])
{
    kv::JournalFilter filter;
    bool csv = false;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--failed") {
            filter.result = "not done";
        } else if (option == "--csv") {
            csv = true;
        } else if ((option == "--since" || option == "--machine") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (option == "--since" && !isDate(value)) return journalUsage();
            (option == "--since" ? filter.since : filter.machine) = value;
        } else {
            return journalUsage();
        }
    }
    kv::Journal journal(kv::Journal::defaultPath());
    if (!journal.notice().empty()) std::fprintf(stderr, "kvtool journal: %s\n", journal.notice().c_str());
    if (!journal.ok()) return 1;
    const auto entries = journal.entries(filter);
    if (csv) {
        const std::string text = kv::journalCsv(entries);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    for (const auto& e : entries) {
        const std::string text = line(e);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}
