// kvtool pack and kvtool check: update packages.
#include "tools/kvtool.h"

#include "update/updatepackage.h"

#include <cstdio>

int kvtoolPack(const std::string& source, const std::string& target)
{
    // Stop signals are watched before packing starts, so the cancel callback, which polls
    // stopSignal, can end a pack in progress.
    watchStopSignals();
    if (kv::MakeUpdatePackage(source, target, [] { return stopSignal != 0; }) != 0) {
        sayLine("kvtool pack: " + kv::LastUpdatePackageError());
        // A failure caused by a stop signal exits with the stopped status instead of 1.
        return stopSignal != 0 ? stoppedStatus() : 1;
    }
    return 0;
}

int kvtoolCheck(const std::string& file)
{
    // A negative result means the package could not be read and exits with 2; any other value is
    // printed as is, with exit 0.
    const int result = kv::CheckUpdatePackage(file);
    if (result < 0) {
        std::fprintf(stderr, "kvtool check: cannot read %s\n", file.c_str());
        return 2;
    }
    std::printf("%d\n", result);
    return 0;
}
