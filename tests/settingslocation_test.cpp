// Where the settings live, and the folders and links another user could
// use to turn the loader's writes onto a file of their choosing.
#include "core/linkresolution.h"
#include "core/replacementfile.h"
#include "core/settingslocation.h"
#include "ordinaryuser.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

void contains(const std::string& text, const std::string& part) { EXPECT_NE(text.find(part), std::string::npos) << text; }

// Sets an environment variable for one scope; nullopt unsets it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Makes `path` (and a link itself, not its target) another user's.
void giveToAnotherUser(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), OrdinaryUser, OrdinaryUser), 0) << path; }

#define REQUIRE_ROOT_TO_PLAY_ANOTHER_USER() \
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user can only be made as root"

TEST(SettingsLocation, BesideTheProgramWhenItsFolderIsPrivate)
{
    TempDir dir;
    EXPECT_EQ(kv::settingsLocationFor(dir.file("kvloader")).path, dir.file("kvloader.ini"));
    const kv::SettingsLocation location = kv::settingsLocationFor(dir.file("kvloader.exe"));
    EXPECT_EQ(location.path, dir.file("kvloader.ini"));
    EXPECT_EQ(location.refusal, "");
}

// kvloader --settings FILE: the named file, under the same rule.
TEST(SettingsLocation, ANamedFileIsUsedOnlyInAPrivateFolder)
{
    TempDir dir;
    EXPECT_EQ(kv::settingsLocationNamed(dir.file("demo.ini")).refusal, "");
    EXPECT_EQ(kv::settingsLocationNamed(dir.file("demo.ini")).path, dir.file("demo.ini"));
    fs::permissions(dir.path(), fs::perms::all);
    contains(kv::settingsLocationNamed(dir.file("demo.ini")).refusal, "могут писать другие пользователи");
    contains(kv::settingsLocationNamed(dir.file("missing/demo.ini")).refusal, "недоступна");
}

TEST(SettingsLocation, UserConfigurationFolderOtherwise)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    EXPECT_EQ(kv::settingsLocationFor("/no-such-folder/bin/kvloader").path, config.file("kvloader/kvloader.ini"));
    EXPECT_EQ(kv::settingsLocationFor("/usr/bin/kvloader").path, config.file("kvloader/kvloader.ini"))
        << "an installed loader keeps its settings with the user, even when run as root";
    EXPECT_TRUE(fs::is_directory(config.file("kvloader")));
    EXPECT_EQ(kv::settingsLocationFor("/usr/bin/kvloader").refusal, "");

    // A program folder others can write to holds no settings of ours.
    TempDir shared;
    fs::permissions(shared.path(), fs::perms::all);
    EXPECT_EQ(kv::settingsLocationFor(shared.file("kvloader")).path, config.file("kvloader/kvloader.ini"));
}

// Without HOME the home folder comes from the user database: never a shared
// folder such as /tmp.
TEST(SettingsLocation, WithoutHomeTheUserDatabaseNamesTheHomeFolder)
{
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(asOrdinaryUser([] {
        const passwd* user = ::getpwuid(::geteuid());
        const kv::SettingsLocation location = kv::settingsLocationFor("/usr/bin/kvloader");
        return user && location.path == std::string(user->pw_dir) + "/.config/kvloader/kvloader.ini" &&
               location.path.rfind("/tmp", 0) != 0;
    }));
}

// Each way another user could hold the settings folder or the file is
// refused, with the folder named; the user's own folders and links are not.
TEST(SettingsLocation, FoldersAndLinksOfOthersAreRefused)
{
    REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
    const struct {
        const char* setup;
        std::function<void(const fs::path& config, const fs::path& elsewhere)> prepare;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"the folder made first by another user",
         [](const fs::path& config, const fs::path&) {
             fs::create_directory(config / "kvloader");
             giveToAnotherUser((config / "kvloader").string());
         },
         "принадлежит другому пользователю"},
        {"a folder of ours that all can write to",
         [](const fs::path& config, const fs::path&) {
             fs::create_directory(config / "kvloader");
             fs::permissions(config / "kvloader", fs::perms::all);
         },
         "могут писать другие пользователи"},
        {"a folder above that all can write to",
         [](const fs::path& config, const fs::path&) { fs::permissions(config, fs::perms::all); },
         "могут писать другие пользователи"},
        {"a sticky folder above, like /tmp",
         [](const fs::path& config, const fs::path&) {
             fs::permissions(config, fs::perms::all | fs::perms::sticky_bit);
         },
         nullptr},
        {"the file a link into another user's folder",
         [](const fs::path& config, const fs::path& elsewhere) {
             fs::create_directory(config / "kvloader");
             writeFile((elsewhere / ".profile").string(), "victim\n");
             giveToAnotherUser(elsewhere.string());
             fs::create_symlink(elsewhere / ".profile", config / "kvloader/kvloader.ini");
         },
         "ссылка на"},
        {"the file a link to a missing file",
         [](const fs::path& config, const fs::path& elsewhere) {
             fs::create_directory(config / "kvloader");
             fs::create_symlink(elsewhere / "missing.ini", config / "kvloader/kvloader.ini");
         },
         "никуда не ведёт"},
        {"the file a link into a folder of ours",
         [](const fs::path& config, const fs::path& elsewhere) {
             fs::create_directory(config / "kvloader");
             writeFile((elsewhere / "kept.ini").string(), "[Dir]\n");
             fs::create_symlink(elsewhere / "kept.ini", config / "kvloader/kvloader.ini");
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        TempDir config;
        TempDir elsewhere;
        c.prepare(config.path(), elsewhere.path());
        ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
        const kv::SettingsLocation location = kv::settingsLocationFor("/usr/bin/kvloader");
        EXPECT_EQ(location.path, config.file("kvloader/kvloader.ini"));
        if (c.refusal)
            contains(location.refusal, c.refusal);
        else
            EXPECT_EQ(location.refusal, "");
    }
}

// A save into a sticky folder others can write to does not follow a link
// another user planted there; the user's own links, and the folder owner's,
// are followed as the kernel would.
TEST(LinkResolution, LinksOfOthersInSharedFoldersAreNotFollowed)
{
    REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
    TempDir shared;
    TempDir victim;
    fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
    const std::string victimFile = victim.file("program.nc");
    writeFile(victimFile, "the victim's own\n");
    const std::string planted = shared.file("planted.nc");
    fs::create_symlink(victimFile, planted);
    giveToAnotherUser(planted);

    kv::ReplacementFile out(planted);
    EXPECT_FALSE(out.ok());
    contains(out.error(), "ссылка " + planted + " в общей папке " + shared.path().string() + " принадлежит другому пользователю");
    EXPECT_EQ(readFile(victimFile), "the victim's own\n");
    EXPECT_FALSE(kv::followLinks(shared.file("planted.nc/../x")).refusal.empty()) << "links on the way count too";

    const std::string own = shared.file("own.nc");
    fs::create_symlink(victimFile, own);
    EXPECT_EQ(kv::followLinks(own).path, victimFile);
    EXPECT_EQ(kv::followLinks(own).refusal, "");

    // A folder that is not shared follows every link.
    const std::string inPrivate = victim.file("other.nc");
    fs::create_symlink(victimFile, inPrivate);
    giveToAnotherUser(inPrivate);
    EXPECT_EQ(kv::followLinks(inPrivate).path, victimFile);

    // The folder's owner's links are followed in it.
    giveToAnotherUser(shared.path().string());
    EXPECT_EQ(kv::followLinks(planted).refusal, "");
}

TEST(LinkResolution, FollowsRelativeAndChainedLinks)
{
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    writeFile(dir.file("real/file"), "x");
    fs::create_directory_symlink("real", dir.path() / "alias");
    fs::create_symlink("../alias/file", dir.path() / "real/link");
    fs::create_symlink("loop", dir.path() / "loop");
    EXPECT_EQ(kv::followLinks(dir.file("real/link")).path, dir.file("real/file"));
    EXPECT_EQ(kv::followLinks(dir.file("alias/./file")).path, dir.file("real/file"));
    EXPECT_EQ(kv::followLinks(dir.file("alias/new.nc")).path, dir.file("alias/new.nc")) << "a new file keeps its path";
    EXPECT_FALSE(kv::followLinks(dir.file("loop")).refusal.empty());
}

}  // namespace
