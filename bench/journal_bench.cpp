// The journal window on a journal file: the time to open it with every entry
// shown, and to filter it by text.
//
//   journal_bench JOURNAL TEXT
// prints "open SECONDS filter SECONDS entries N found M".
#include "app/frmjournal.h"

#include <QApplication>
#include <QLineEdit>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: journal_bench JOURNAL TEXT\n");
        return 2;
    }
    QApplication application(argc, argv);
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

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

    window.edtText->setText(QString::fromUtf8(argv[2]));
    window.refresh();
    QApplication::processEvents();
    const auto filtered = Clock::now();
    std::printf("open %.4f filter %.4f entries %d found %d\n", seconds(opened - start), seconds(filtered - opened), entries,
                window.model().rowCount());
    return 0;
}
