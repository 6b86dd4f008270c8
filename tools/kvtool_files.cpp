// kvtool pack and kvtool check: update packages.
#include "tools/kvtool.h"

#include "update/updatepackage.h"

#include <cstdio>

int kvtoolPack(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvtool pack SOURCE TARGET\n");
        return 2;
    }
    watchStopSignals();
    if (kv::MakeUpdatePackage(argv[0], argv[1], [] { return stopSignal != 0; }) != 0) {
        sayLine("kvtool pack: " + kv::LastUpdatePackageError());
        return stopSignal != 0 ? stoppedStatus() : 1;
    }
    return 0;
}

int kvtoolCheck(int argc, char* argv[])
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: kvtool check FILE\n");
        return 2;
    }
    const int result = kv::CheckUpdatePackage(argv[0]);
    if (result < 0) {
        std::fprintf(stderr, "kvtool check: cannot read %s\n", argv[0]);
        return 2;
    }
    std::printf("%d\n", result);
    return 0;
}
