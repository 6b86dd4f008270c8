// The shop's machine list on this PC: the copy kept for when the server is
// away, and the list a PC offers (the shop's machines, then its own that the
// shop does not have).
#pragma once

#include "core/machines.h"

#include <string>
#include <vector>

namespace kv {

// Beside the journal: $XDG_DATA_HOME/kvloader/shop-machines.ini.
std::string shopMachinesCopyPath();
// Empty when there is no copy (or it is no machine list).
std::vector<Machine> readShopMachinesCopy();
bool writeShopMachinesCopy(const std::vector<Machine>& machines);

// The shop's machines first (the shop's word holds for a name both have),
// then the PC's own the shop does not have.
std::vector<Machine> withShopMachines(const std::vector<Machine>& own, const std::vector<Machine>& shop);
// The PC's own machines that the shop does not have.
std::vector<Machine> notInShop(const std::vector<Machine>& own, const std::vector<Machine>& shop);

}  // namespace kv
