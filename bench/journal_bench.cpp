// The journal window on a journal file: the time to open it with every entry
// shown, and to filter it by text.
//
//   journal_bench JOURNAL TEXT
// prints "open SECONDS filter SECONDS entries N found M rss_before KIB
// rss_shown KIB" (the process's resident memory before the journal is
// opened and once the window shows its first screen).
#include "app/dialogs/frmjournal.h"

#include <QApplication>
#include <QLineEdit>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// The resident memory of this process, in KiB.
long residentKib()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: journal_bench JOURNAL TEXT\n");
        return 2;
    }
    QApplication application(argc, argv);
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    const long before = residentKib();
    const auto start = Clock::now();
    kv::Journal journal(argv[1]);
    if (!journal.ok()) {
        std::fprintf(stderr, "journal_bench: %s\n", journal.notice().c_str());
        return 1;
    }
    TfrmJournal window(journal);
    window.show();
    QApplication::processEvents();
    const auto opened = Clock::now();
    const int entries = window.model().rowCount();
    // The first screen's rows are read: the memory the window holds for them.
    window.model().data(window.model().index(std::min(entries, 40) - 1, 0), Qt::DisplayRole);
    const long shownKib = residentKib();

    window.edtText->setText(QString::fromUtf8(argv[2]));
    window.refresh();
    QApplication::processEvents();
    const auto filtered = Clock::now();
    std::printf("open %.4f filter %.4f entries %d found %d rss_before %ld rss_shown %ld\n", seconds(opened - start),
                seconds(filtered - opened), entries, window.model().rowCount(), before, shownKib);
    return 0;
}
