#pragma once

#include <atomic>
#include <string>

// Each verb gets the arguments after its name and returns the exit code.
int kvtoolFtp(int argc, char* argv[]);
int kvtoolCmd(int argc, char* argv[]);
int kvtoolPack(int argc, char* argv[]);
int kvtoolCheck(int argc, char* argv[]);
int kvtoolSend(int argc, char* argv[]);
int kvtoolRecv(int argc, char* argv[]);
int kvtoolJournal(int argc, char* argv[]);

namespace kv {
struct JournalEntry;
}
// False after --no-journal: the verbs then record nothing.
extern bool journalWanted;
// Writes the entry of a transfer or command into the user's journal; a
// journal that cannot be used is said on stderr and the verb goes on.
void recordInJournal(kv::JournalEntry& entry);
// The path made absolute, as the journal keeps local paths.
std::string absolutePath(const std::string& path);

// SIGINT and SIGTERM end every verb within a second, with status 128 +
// signal. A verb that has something to undo (a temporary file, a transfer
// under way) calls watchStopSignals() and polls stopSignal; any other verb
// ends at once.
extern std::atomic<int> stopSignal;
void handleStopSignals();
void watchStopSignals();
int stoppedStatus();
