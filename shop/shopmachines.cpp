#include "shop/shopmachines.h"

#include "core/journal.h"

#include <filesystem>

namespace kv {

std::string shopMachinesCopyPath()
{
    const std::string journal = Journal::defaultPath();
    if (journal.empty()) return {};
    return (std::filesystem::path(journal).parent_path() / "shop-machines.ini").string();
}

std::vector<Machine> readShopMachinesCopy()
{
    const std::string path = shopMachinesCopyPath();
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error)) return {};
    const MachineImport read = readMachineFile(path, {});
    return read.refusal.empty() ? read.machines : std::vector<Machine>{};
}

bool writeShopMachinesCopy(const std::vector<Machine>& machines)
{
    const std::string path = shopMachinesCopyPath();
    if (path.empty()) return false;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::string error;
    return writeMachineFile(path, machines, error);
}

std::vector<Machine> notInShop(const std::vector<Machine>& own, const std::vector<Machine>& shop)
{
    std::vector<Machine> left;
    for (const Machine& machine : own)
        if (!findMachine(shop, machine.name)) left.push_back(machine);
    return left;
}

std::vector<Machine> withShopMachines(const std::vector<Machine>& own, const std::vector<Machine>& shop)
{
    std::vector<Machine> offered = shop;
    const std::vector<Machine> left = notInShop(own, shop);
    offered.insert(offered.end(), left.begin(), left.end());
    if (offered.size() > static_cast<std::size_t>(machines::MaxCount)) offered.resize(machines::MaxCount);
    return offered;
}

}  // namespace kv
