// kvtool journal, and the journal entries of the verbs that transfer.
#include "tools/kvtool.h"
#include "tools/kvtool_shop.h"

#include "core/journal.h"
#include "core/settingslocation.h"
#include "core/startupsettings.h"
#include "core/text.h"
#include "core/transfermeter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

bool journalWanted = true;
std::string namedSettingsFile;
std::string chosenMachine;

std::string settingsFilePath()
{
    kv::SettingsLocation location;
    if (!namedSettingsFile.empty()) {
        location = kv::settingsLocationNamed(namedSettingsFile);
    } else {
        // The window is the program beside kvtool.
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return {};
        location = kv::settingsLocationFor((self.parent_path() / "kvloader").string());
    }
    return location.refusal.empty() ? location.path : std::string();
}

std::string absolutePath(const std::string& path)
{
    std::error_code error;
    const auto full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

void sayLine(const std::string& message)
{
    const std::string line = kv::visibleText(message, kv::LineBreaks::Keep) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string shownField(const std::string& text) { return kv::visibleText(text); }

void clearProgressLine()
{
    if (::isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);
}

std::string doneLine(const std::string& what, const std::string& name, const kv::JournalEntry& entry)
{
    std::string line = what + " " + name + ": " + kv::bytesCountText(entry.bytes) + " за " + kv::durationText(entry.durationMs);
    if (!entry.sha256.empty()) line += " · SHA-256 " + entry.sha256;
    return line;
}

void sayDone(const std::string& what, const std::string& name, const kv::JournalEntry& entry)
{
    clearProgressLine();
    sayLine(doneLine(what, name, entry));
}

namespace {

// "BYTES" or "BYTES/EXPECTED".
std::string bytesMoved(const kv::JournalEntry& e)
{
    std::string text = std::to_string(e.bytes);
    if (e.expectedBytes >= 0) {
        text += '/';
        text += std::to_string(e.expectedBytes);
    }
    return text;
}

}  // namespace

// One line an entry, every field shown as data: the line feeds of a message
// of several lines become blanks, any other control character its visible
// symbol.
std::string journalLine(const kv::JournalEntry& e)
{
    std::string message = e.message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::string text;
    for (const std::string& field : {e.timeUtc, e.channel, e.direction, e.machine, e.remoteName, e.localPath, bytesMoved(e),
                                     e.result, e.sha256, message})
    {
        text += shownField(field);
        text += '\t';
    }
    text.back() = '\n';
    return text;
}

// The entry for CSV on a terminal or in a file: the line feeds of a message
// stay (the cell is quoted), any other control character shows visibly.
std::string journalCsvText(kv::JournalEntry e)
{
    for (std::string* text : {&e.machine, &e.localPath, &e.remoteName, &e.message, &e.sha256, &e.channel, &e.direction,
                              &e.mode, &e.access, &e.result, &e.timeUtc})
        *text = kv::visibleText(*text, kv::LineBreaks::Keep);
    return kv::journalCsvLine(e);
}

bool isJournalDate(const std::string& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

int kvtoolJournal(const JournalArguments& arguments)
{
    if (arguments.push) return kvtoolJournalPush(arguments.pushAll);
    if (arguments.shop) return kvtoolShopJournal(arguments);
    const kv::JournalFilter& filter = arguments.filter;
    const bool csv = arguments.csv;
    kv::Journal journal(kv::Journal::defaultPath(), kv::Journal::DefaultLimitBytes, kv::Journal::Use::Read);
    if (!journal.notice().empty()) sayLine("kvtool journal: " + journal.notice());
    if (!journal.ok()) return 1;
    // Printed as read: a journal of any size costs no more memory than a small one.
    if (csv) std::fputs(kv::journalCsvHeader().c_str(), stdout);
    const bool whole = journal.forEachEntry(filter, 0, -1, [csv](const kv::JournalEntry& e) {
        const std::string text = csv ? journalCsvText(e) : journalLine(e);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return true;
    });
    if (!whole) sayLine("kvtool journal: журнал прочитан не до конца: " + journal.notice());
    return whole ? 0 : 1;
}
