// kvtool shop: the shop's server in the settings file, and the journal's
// dealings with it (kvtool journal --push, --shop).
#pragma once

#include <string>

namespace CLI {
class App;
}

struct ShopArguments {
    // connect, disconnect or status.
    std::string action;
    std::string conninfo;
};

void addShopVerb(CLI::App& tool, ShopArguments& arguments);
int kvtoolShop(const ShopArguments& arguments);

struct JournalArguments;
// kvtool journal --push: what waits goes to the server; how many went.
// `all`: every entry of the journal, not only those written while a server was set.
int kvtoolJournalPush(bool all);
// kvtool journal --shop: the shop's journal, the PC's name first on each line.
int kvtoolShopJournal(const JournalArguments& arguments);
