// The journal window's shop view on a server: the time from choosing
// "Весь цех" to its first screen of rows, read from the server.
//
//   shop_journal_bench CONNINFO
// prints "first_screen SECONDS entries N".
#include "app/dialogs/frmjournal.h"

#include <QApplication>
#include <QComboBox>
#include <QTableView>

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: shop_journal_bench CONNINFO\n");
        return 2;
    }
    QApplication application(argc, argv);
    std::string error;
    const auto shop = kv::ShopConnection::parse(argv[1], error);
    if (!shop) {
        std::fprintf(stderr, "shop_journal_bench: %s\n", error.c_str());
        return 2;
    }
    const std::string local = (std::filesystem::temp_directory_path() / "shop_journal_bench.sqlite3").string();
    kv::Journal journal(local);
    TfrmJournal window(journal);
    window.offerShop(*shop);
    window.show();
    QApplication::processEvents();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    window.cbxScope->setCurrentIndex(1);
    // The first screen's rows, as the view draws them.
    const int rows = window.model().rowCount();
    for (int row = 0; row < std::min(rows, 40); ++row) window.model().data(window.model().index(row, 0), Qt::DisplayRole);
    QApplication::processEvents();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("first_screen %.4f entries %d shop %d\n", seconds, rows, window.showingShop() ? 1 : 0);
    std::filesystem::remove(local);
    return window.showingShop() ? 0 : 1;
}
