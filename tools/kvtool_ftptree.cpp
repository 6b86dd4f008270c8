// kvtool ftp backup, compare and sync: a controller folder with every
// sub-folder, in one session.
#include "tools/kvtool.h"

#include "core/journal.h"
#include "core/text.h"
#include "ftp/ftpbackup.h"
#include "ftp/ftpclient.h"
#include "ftp/ftpcompare.h"
#include "ftp/ftpsync.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// "WORD<TAB>PATH" on standard output, the path's control characters shown.
void printStep(const char* word, const std::string& path)
{
    // Each line is built whole and written with one fwrite.
    const std::string line = std::string(word) + "\t" + shownField(path) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Compares the folders; false when the comparison could not be made (said).
bool compared(kv::TFtpClient& ftp, const std::string& folder, const std::string& localFolder, const char* verb,
              kv::CompareResult& result)
{
    // When the log-on fails, stopped is recorded so callers can tell a signal stop from a plain
    // failure; the rest of result keeps its defaults.
    if (!ftp.Connect()) {
        sayLine(ftp.ErrorText());
        result.stopped = ftp.Stopped();
        return false;
    }
    // A non-empty refusal means no comparison was made; its message is prefixed with the verb that
    // asked.
    result = kv::compareFolders(ftp, folder, localFolder);
    if (!result.refusal.empty()) {
        sayLine(std::string("kvtool ftp ") + verb + ": " + result.refusal);
        return false;
    }
    return true;
}

// What could not be compared, after the names that were.
void sayWhatWasNotCompared(const kv::CompareResult& result)
{
    // Failed parts come first, then the parts that were cut short, each on its own line.
    for (const std::string& line : result.failed) sayLine("ошибка: " + line);
    for (const std::string& line : result.cut) sayLine("не сравнено: " + line);
}

// A controller folder with its sub-folders into a new local folder: one line
// a file, a summary, and one journal entry for the whole backup.
int ftpBackup(kv::TFtpClient& ftp, const std::string& folder, const std::string& localFolder)
{
    // The record is opened before the log-on, so a refused connection still gets a journal entry
    // through endFtpTransfer with ok false.
    kv::JournalRecord record("FTP", kv::journal::FromMachine, ftp.Hostname);
    record.entry.remoteName = folder;
    record.entry.localPath = absolutePath(localFolder);
    if (!ftp.Connect()) {
        endFtpTransfer(record, ftp, false, "", "");
        return failureStatus(ftp);
    }
    // Each saved file gets a line as it lands, and each new log-on attempt is announced with its
    // count.
    kv::FtpBackup backup(ftp);
    backup.OnFileSaved = [](const std::string& path, std::int64_t bytes) {
        sayLine("Сохранено " + shownField(path) + ": " + kv::bytesCountText(bytes));
    };
    backup.OnLogOnAgain = [](int attempt, int most) {
        sayLine("Связь с контроллером потеряна: вход заново (" + std::to_string(attempt) + " из " + std::to_string(most) + ")");
    };
    const kv::BackupResult result = backup.run(folder, localFolder);
    // A refusal is journalled as failed and exits with 1, with no summary line.
    if (!result.refusal.empty()) {
        sayLine("kvtool ftp backup: " + result.refusal);
        recordInJournal(record.finish(kv::journal::Failed, result.refusal));
        return 1;
    }
    // The summary starts with the counts, then lists every renamed, cut, failed and untried path
    // on lines of its own.
    std::string said = "Резервная копия " + folder + " в " + localFolder + ": файлов " + std::to_string(result.files) + ", " +
                       kv::bytesCountText(result.bytes);
    for (const std::string& line : result.renamed) said += "\nсохранено под другим именем: " + line;
    for (const std::string& line : result.cut) said += "\nне сохранено: " + line;
    for (const std::string& line : result.failed) said += "\nошибка: " + line;
    for (const std::string& line : result.untried) said += "\nне пробовали (нет связи): " + line;
    if (result.stopped) said += "\nостановлено: целые файлы сохранены, недокачанных нет";
    // The result is Done only when whole; otherwise Stopped if stopped, else Failed. For example,
    // one cut file and no stop gives Failed and exit 1.
    const bool whole = result.failed.empty() && result.cut.empty() && result.untried.empty() && !result.stopped;
    record.entry.bytes = result.bytes;
    recordInJournal(record.finish(whole ? kv::journal::Done : result.stopped ? kv::journal::Stopped : kv::journal::Failed, said));
    sayLine(said);
    // The stopped status is used only when a signal caused the stop; a stop without a signal exits
    // 1, because whole is false.
    if (result.stopped && stopSignal != 0) return stoppedStatus();
    return whole ? 0 : 1;
}

// One line a name; status 0 when all are the same, 1 when any differ, 2
// when a part could not be compared.
int ftpCompare(kv::TFtpClient& ftp, const std::string& folder, const std::string& localFolder)
{
    kv::CompareResult result;
    // A failed log-on or a refusal exits with 2, unless a signal stopped it.
    if (!compared(ftp, folder, localFolder, "compare", result)) return result.stopped && stopSignal != 0 ? stoppedStatus() : 2;
    bool allSame = true;
    for (const kv::ComparedName& name : result.names) {
        // Every name is printed whether or not it matches; allSame only records whether any
        // differed.
        allSame = allSame && name.state == kv::Comparison::Same;
        printStep(kv::comparisonWord(name.state), name.path);
    }
    sayWhatWasNotCompared(result);
    // An incomplete comparison exits with 2 even when differences were found. A signal stop comes
    // first, then incompleteness, then differences.
    if (!result.whole()) return result.stopped && stopSignal != 0 ? stoppedStatus() : 2;
    return allSame ? 0 : 1;
}

// The controller's folder brought to the local one; nothing is done unless
// every name could be compared, so a file the PC could not read is never
// taken for one the controller holds alone.
int ftpSync(kv::TFtpClient& ftp, const FtpArguments& arguments)
{
    // For sync the local folder comes first, unlike backup and compare, which take the controller
    // folder as args[0].
    const std::string& localFolder = arguments.args[0];
    const std::string& folder = arguments.args[1];
    kv::CompareResult result;
    // When the comparison was not made, nothing is listed as uncompared. stopped is still checked,
    // because compared sets it on a failed log-on.
    const bool made = compared(ftp, folder, localFolder, "sync", result);
    if (made) sayWhatWasNotCompared(result);
    if (!made || !result.whole()) {
        if (result.stopped && stopSignal != 0) return stoppedStatus();
        if (made) sayLine("kvtool ftp sync: сравнение неполное, на станке ничего не изменено");
        return 2;
    }
    // Without deleteOnlyRemote, names only the controller holds are not turned into steps; they
    // are listed as left on the machine.
    const std::vector<kv::SyncStep> steps = kv::syncSteps(result, arguments.deleteOnlyRemote);
    const auto word = [](const kv::SyncStep& step) { return step.kind == kv::SyncStep::Kind::Load ? "load" : "delete"; };
    if (!arguments.deleteOnlyRemote)
        for (const kv::ComparedName& name : result.names)
            if (name.state == kv::Comparison::OnlyRemote) sayLine("оставлено на станке: " + shownField(name.path));
    // A dry run prints the planned steps, journals nothing and exits with 0.
    if (arguments.dryRun) {
        for (const kv::SyncStep& step : steps) printStep(word(step), step.name.path);
        return 0;
    }
    kv::FtpSync sync(ftp);
    // One record lives across the two callbacks. OnStepStarting makes a new one for each step and
    // OnStepEnded finishes it, so every end must follow its own start.
    std::unique_ptr<kv::JournalRecord> record;
    sync.OnStepStarting = [&](const kv::SyncStep& step) {
        const bool loading = step.kind == kv::SyncStep::Kind::Load;
        record = std::make_unique<kv::JournalRecord>("FTP", loading ? kv::journal::ToMachine : kv::journal::RemovedOnMachine,
                                                     ftp.Hostname);
        record->entry.remoteName = folder + "/" + step.name.path;
        if (loading) {
            record->entry.localPath = absolutePath(localFolder + "/" + step.name.path);
            record->entry.expectedBytes = step.name.localBytes;
            // A negative local size is clamped to 0, which gives a bar with no total.
            ftp.OnPutProgress = progressBar(std::max<std::int64_t>(step.name.localBytes, 0));
        }
    };
    sync.OnStepEnded = [&](const kv::SyncStep& step, const std::string& error) {
        // A step counts as done only when it has no error and the client was not stopped.
        const bool done = error.empty() && !ftp.Stopped();
        if (step.kind == kv::SyncStep::Kind::Load) {
            endFtpTransfer(*record, ftp, done, "Загружено", record->entry.remoteName);
        } else {
            // A removal is journalled too: what left the controller is found later.
            recordInJournal(record->finish(done ? kv::journal::Done : kv::journal::Failed,
                                           done ? "удалено на станке" : "не удалено: " + error));
            if (!done) sayLine("Не удалено " + shownField(record->entry.remoteName) + ": " + error);
        }
        // Only finished steps are printed, so standard output lists what was actually changed.
        if (done) printStep(word(step), step.name.path);
    };
    const kv::SyncResult synced = sync.run(steps);
    // A stopped sync returns at once, with no list of untried steps and no summary.
    if (synced.stopped) return stopSignal != 0 ? stoppedStatus() : 1;
    for (const std::string& path : synced.untried) sayLine("не пробовали: " + shownField(path));
    if (!synced.refusal.empty()) sayLine("kvtool ftp sync: " + synced.refusal);
    // For example, 10 steps with 1 failed and 2 untried give "3 из 10" and exit 1. A refusal
    // overrides this with exit 2.
    const std::size_t notDone = synced.failed.size() + synced.untried.size();
    if (notDone > 0) sayLine("Не сделано шагов: " + std::to_string(notDone) + " из " + std::to_string(steps.size()));
    if (!synced.refusal.empty()) return 2;
    return notDone == 0 ? 0 : 1;
}


}  // namespace

int ftpTree(kv::TFtpClient& ftp, const FtpArguments& arguments)
{
    const std::vector<std::string>& args = arguments.args;
    // Any action other than backup or compare goes to sync.
    if (arguments.action == "backup") return ftpBackup(ftp, args[0], args[1]);
    if (arguments.action == "compare") return ftpCompare(ftp, args[0], args[1]);
    return ftpSync(ftp, arguments);
}
