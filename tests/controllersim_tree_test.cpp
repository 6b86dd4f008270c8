// A controller folder with every sub-folder, against the simulated
// controller: backed up, compared with a local folder, and brought to it.
#include "controllersimulator.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string Programs = "/mroot/work/programm";
// "Фланец.nc" as the controller stores it, in code page 1251.
const std::string FlangeOnDisk = "\xD4\xEB\xE0\xED\xE5\xF6.nc";

}  // namespace

namespace {

// A controller folder with its sub-folders into a new local folder, with a
// manifest that sha256sum -c accepts; what cannot be saved as it is, is said.
TEST(ControllerSimulatorBackup, ATreeIsSavedWithAManifestThatSha256sumChecks)
{
    ControllerSimulator controller;
    const std::filesystem::path programs = controller.file(Programs);
    // The controller keeps its names in code page 1251.
    const std::string turning = "\xD2\xEE\xEA\xE0\xF0\xED\xFB\xE5";  // "Токарные"
    std::filesystem::create_directories(programs / turning / "2026");
    std::filesystem::create_directories(programs / "empty");
    writeFile((programs / turning / "2026" / "O5.nc").string(), "%\nO5\nM30\n%\n");
    writeFile((programs / "bad\x01name.nc").string(), "odd name\n");
    std::filesystem::create_directory_symlink("..", programs / "loop");
    TempDir local;
    const std::string backup = local.file("backup");

    const ToolRun saved = kvtool({"ftp", controller.ftpAddress(), "backup", Programs, backup});
    EXPECT_EQ(saved.exitCode, 1) << saved.err;  // the loop is not followed, and that is said
    EXPECT_NE(saved.err.find("файлов 6"), std::string::npos) << saved.err;
    EXPECT_NE(saved.err.find("loop: ссылка на папку"), std::string::npos) << saved.err;
    EXPECT_NE(saved.err.find("сохранено под другим именем"), std::string::npos) << saved.err;
    EXPECT_EQ(readFile(backup + "/Токарные/2026/O5.nc"), "%\nO5\nM30\n%\n");
    EXPECT_TRUE(std::filesystem::is_directory(backup + "/empty"));
    EXPECT_EQ(readFile(backup + "/Фланец.nc"), readFile((programs / FlangeOnDisk).string()));
    EXPECT_EQ(std::system(("cd '" + backup + "' && sha256sum --quiet -c manifest.sha256").c_str()), 0);

    // A folder that holds anything already is refused, and left as it was.
    const ToolRun again = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "backup", Programs, backup});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("не пуст"), std::string::npos) << again.err;
}

}  // namespace

namespace {

// A backup compared with its controller: the same at first; then a changed
// byte (same size), a changed size, a file gone and a new one are each named,
// by the server's digest and by reading the controller's files.
TEST(ControllerSimulatorCompare, EachNameIsSameDiffersOrOnOneSide)
{
    for (const bool serverDigest : {true, false}) {
        SCOPED_TRACE(serverDigest ? "by the server's digest" : "by reading");
        ControllerSimulator controller(serverDigest ? std::vector<std::string>{} : std::vector<std::string>{"--no-hash"});
        std::filesystem::create_directories(controller.file(Programs + "/2026"));
        writeFile(controller.file(Programs + "/2026/O5.nc").string(), "%\nO5\nM30\n%\n");
        TempDir local;
        const std::string backup = local.file("backup");
        ASSERT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "backup", Programs, backup}).exitCode, 0);
        const ToolRun same = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "compare", Programs, backup});
        EXPECT_EQ(same.exitCode, 0) << same.err;
        EXPECT_EQ(same.out, "same\t2026/O5.nc\nsame\tO1000.nc\nsame\tO1001.nc\nsame\tСверловка плиты.nc\nsame\tФланец.nc\n");

        writeFile(backup + "/2026/O5.nc", "%\nO6\nM30\n%\n");  // one byte, same size
        writeFile(backup + "/O1001.nc", "short\n");
        std::filesystem::remove(backup + "/Фланец.nc");
        writeFile(backup + "/O9.nc", "only here\n");
        const ToolRun differs = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "compare", Programs, backup});
        EXPECT_EQ(differs.exitCode, 1) << differs.err;
        EXPECT_EQ(differs.out, "differs\t2026/O5.nc\nsame\tO1000.nc\ndiffers\tO1001.nc\nonly-local\tO9.nc\n"
                               "same\tСверловка плиты.nc\nonly-remote\tФланец.nc\n");
    }
}

}  // namespace

namespace {

// What a controller holds after a synchronise from a local folder, with and
// without removing what only it holds; a dry run first changes nothing.
TEST(ControllerSimulatorSync, TheControllerIsBroughtToTheLocalFolder)
{
    for (const bool removing : {false, true}) {
        SCOPED_TRACE(removing ? "--delete" : "without --delete");
        ControllerSimulator controller;
        TempDir local;
        const std::string backup = local.file("backup");
        ASSERT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "backup", Programs, backup}).exitCode, 0);
        writeFile(backup + "/O1001.nc", "%\nO1001\nG1 X2\nM30\n%\n");
        std::filesystem::remove(backup + "/Фланец.nc");
        std::filesystem::create_directories(backup + "/new/deep");
        writeFile(backup + "/new/deep/O7.nc", "%\nO7\nM30\n%\n");
        writeFile(backup + "/Новая.nc", "%\nO8\nM30\n%\n");
        std::vector<std::string> sync = {"--no-journal", "ftp", controller.ftpAddress(), "sync", backup, Programs};
        if (removing) sync.push_back("--delete");
        const std::string steps = std::string("load\tO1001.nc\nload\tnew/deep/O7.nc\n") +
                                  "load\tНовая.nc\n" + (removing ? "delete\tФланец.nc\n" : "");

        std::vector<std::string> dryRun = sync;
        dryRun.push_back("--dry-run");
        const ToolRun planned = kvtool(dryRun);
        EXPECT_EQ(planned.exitCode, 0) << planned.err;
        EXPECT_EQ(planned.out, steps);
        EXPECT_FALSE(std::filesystem::exists(controller.file(Programs + "/new"))) << "a dry run changes nothing";

        const ToolRun synced = kvtool(sync);
        EXPECT_EQ(synced.exitCode, 0) << synced.err;
        EXPECT_EQ(synced.out, steps);
        EXPECT_EQ(synced.err.find("оставлено на станке: Фланец.nc") != std::string::npos, !removing) << synced.err;
        EXPECT_EQ(readFile(controller.file(Programs + "/new/deep/O7.nc").string()), "%\nO7\nM30\n%\n");
        EXPECT_EQ(readFile(controller.file(Programs + "/\xCD\xEE\xE2\xE0\xFF.nc").string()), "%\nO8\nM30\n%\n")
            << "stored under the controller's own spelling";
        EXPECT_EQ(std::filesystem::exists(controller.file(Programs + "/" + FlangeOnDisk)), !removing);
        EXPECT_FALSE(std::filesystem::exists(controller.file(Programs + "/manifest.sha256"))) << "the manifest is never loaded";

        const ToolRun after = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "compare", Programs, backup});
        EXPECT_EQ(after.exitCode, removing ? 0 : 1) << after.out << after.err;
        EXPECT_EQ(after.out.find("differs"), std::string::npos) << after.out;
    }
}

// A file the controller stores wrongly fails its load and keeps its old
// content; the other files go on, and the status says not all was done.
TEST(ControllerSimulatorSync, AFileThatFailsVerificationKeepsTheOldProgram)
{
    // The simulator corrupts the next temporary copy: the first file loaded.
    ControllerSimulator controller({"--corrupt", "O1000.nc", "--no-hash"});
    TempDir local;
    const std::string backup = local.file("backup");
    ASSERT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "backup", Programs, backup}).exitCode, 0);
    const std::string before = readFile(controller.file(Programs + "/O1000.nc").string());
    writeFile(backup + "/O1000.nc", "%\nO1000\nnew\n%\n");
    writeFile(backup + "/O1001.nc", "%\nO1001\nnew\n%\n");
    const ToolRun synced = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "sync", backup, Programs});
    EXPECT_EQ(synced.exitCode, 1) << synced.err;
    EXPECT_EQ(synced.out, "load\tO1001.nc\n");
    EXPECT_NE(synced.err.find("Проверка не прошла"), std::string::npos) << synced.err;
    EXPECT_EQ(readFile(controller.file(Programs + "/O1000.nc").string()), before);
    EXPECT_EQ(readFile(controller.file(Programs + "/O1001.nc").string()), "%\nO1001\nnew\n%\n");
}

}  // namespace
