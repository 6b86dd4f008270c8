/*
 * Compares a folder on the controller, reached over FTP, with a local folder, name by name through
 * every sub-folder. LocalTree walks the local side first into one map keyed by the '/'-separated
 * path below the folder; each entry gets a local file or the reason it could not be read.
 * FtpTreeWalk then fills the remote side of the same map and records each remote folder it lists.
 * The map, read in path order, then settles each name. Problems and one-sided names come first,
 * then a size check, and a server digest against a local SHA-256 only when sizes agree.
 */
#include "ftp/ftpcompare.h"

#include "core/localfile.h"
#include "core/replacementfile.h"
#include "core/sha256.h"
#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

// The size from file_size and the path to read later; for a link inside the folder that path is
// the link's canonical target.
struct LocalFile {
    std::int64_t bytes = 0;
    std::string source;
};

// Both walks write into the same map entry for a path, so either side may stay empty.
struct Sides {
    std::optional<FtpTreeEntry> remote;
    std::optional<LocalFile> local;
    // Why the PC's side could not be read; set: the name is not compared.
    std::string localProblem;
};

// Everything before the last '/', or empty for a top-level name: "a/b/c" gives "a/b", "c" gives
// "", so repeated calls always end at the root's empty key.
std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Prefix test on generic strings that also requires the prefix to end at a '/' boundary, so
// "/d/foo2" is not inside "/d/foo"; the folder itself counts as inside.
bool isInside(const fs::path& folder, const fs::path& path)
{
    const std::string base = folder.generic_string();
    const std::string inner = path.generic_string();
    return inner == base || (inner.size() > base.size() && inner.compare(0, base.size(), base) == 0 &&
                             (base.back() == '/' || inner[base.size()] == '/'));
}

// The local folder's files, by their paths below it. A link that stays inside
// the folder is compared through; any other link, and anything that is not a
// file or a folder, is a name that cannot be compared.
class LocalTree {
public:
    // The root is made canonical so that link targets, also canonical, can be checked against it
    // and matched in visited_; a failure is recorded under the empty path, which belowUnreadable
    // treats as covering every name.
    LocalTree(const fs::path& root, std::map<std::string, Sides>& names) : names_(names)
    {
        std::error_code error;
        root_ = fs::canonical(root, error);
        if (error) {
            problem(std::string(), error.message());
            return;
        }
        // With the root already visited, a link back to it is reported as a loop instead of walked
        // again.
        visited_.insert(root_);
        walk(root_, std::string(), 0);
    }

    // Local entries that could not be compared, with their reasons.
    std::vector<std::string> problems;
    // Their paths, any name below which is not compared either.
    std::set<std::string> unreadable;

private:
    // Each reason goes to the readable list (the root shown as "."), to the unreadable set so
    // names below are skipped, and to the name's own entry; the root has no entry of its own.
    void problem(const std::string& relative, const std::string& reason)
    {
        problems.push_back((relative.empty() ? std::string(".") : relative) + ": на ПК не сравнено: " + reason);
        unreadable.insert(relative);
        if (!relative.empty()) names_[relative].localProblem = reason;
    }

    void walk(const fs::path& folder, const std::string& relative, int depth)
    {
        // The same depth bound as the remote walk; a deeper folder is reported, not read.
        if (depth > FtpTreeWalk::MaxDepth) return problem(relative, "глубже " + std::to_string(FtpTreeWalk::MaxDepth) + " уровней");
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) return problem(relative, error.message());
        // increment with an error code ends the loop on a read failure, which is then reported
        // under this folder's own path.
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::string path = relative.empty() ? name : relative + "/" + name;
            // Compared against the whole relative path, not the bare file name.
            if (path == BackupManifestName) continue;
            std::error_code kindError;
            // symlink_status looks at the link itself, so links are routed to followLink, which
            // checks where they lead.
            const fs::file_status status = it->symlink_status(kindError);
            if (kindError) {
                problem(path, kindError.message());
            } else if (fs::is_symlink(status)) {
                followLink(it->path(), path, depth);
            } else if (fs::is_directory(status)) {
                // Real folders are recorded by canonical path, so a link that later reaches one is
                // refused as already compared.
                visited_.insert(fs::canonical(it->path(), kindError));
                walk(it->path(), path, depth + 1);
            } else if (fs::is_regular_file(status)) {
                take(path, it->path());
            } else {
                problem(path, "не файл и не папка");
            }
        }
        if (error) problem(relative, error.message());
    }

    // A broken link, a target outside the root, or a folder already visited becomes a problem; a
    // folder target is walked under the link's own path, and a file target is kept with the target
    // as the path to read.
    void followLink(const fs::path& link, const std::string& path, int depth)
    {
        std::error_code error;
        const fs::path target = fs::canonical(link, error);
        if (error) return problem(path, "ссылка никуда не ведёт");
        if (!isInside(root_, target)) return problem(path, "ссылка ведёт за пределы папки (" + target.string() + ")");
        if (fs::is_directory(target, error)) {
            if (!visited_.insert(target).second) return problem(path, "ссылка на папку, что уже сравнивается (круг)");
            return walk(target, path, depth + 1);
        }
        if (!fs::is_regular_file(target, error)) return problem(path, "ссылка не на файл и не на папку");
        take(path, target);
    }

    // Only the size is read here; content is read later and only when the remote size matches.
    void take(const std::string& path, const fs::path& source)
    {
        std::error_code error;
        const auto bytes = fs::file_size(source, error);
        if (error) return problem(path, error.message());
        names_[path].local = LocalFile{static_cast<std::int64_t>(bytes), source.string()};
    }

    std::map<std::string, Sides>& names_;
    fs::path root_;
    std::set<fs::path> visited_;
};

// The SHA-256 of a local file, or nullopt with the reason.
std::optional<std::string> localSha256(const std::string& path, std::string& reason)
{
    // On failure the open call leaves the descriptor negative and its reason in `reason`.
    FileDescriptor in(openRegularFileForReading(path, reason, false));
    if (in.get() < 0) return std::nullopt;
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return std::nullopt;
        }
        // A zero-byte read is end of file, so the digest covers the whole file.
        if (n == 0) return digest.hex();
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
}

// True when `path` or a folder above it could not be read on the PC.
bool belowUnreadable(const std::set<std::string>& unreadable, std::string path)
{
    // Checks the path, then each parent up to the empty root key: "a/b" checks "a/b", "a", then
    // "".
    for (;;) {
        if (unreadable.count(path)) return true;
        if (path.empty()) return false;
        path = parentOf(path);
    }
}

}  // namespace

const char* comparisonWord(Comparison state)
{
    switch (state) {
    case Comparison::Same: return "same";
    case Comparison::Differs: return "differs";
    case Comparison::OnlyLocal: return "only-local";
    case Comparison::OnlyRemote: return "only-remote";
    case Comparison::NotCompared: return "not-compared";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

CompareResult compareFolders(TFtpClient& ftp, const std::string& remoteFolder, const std::string& localFolder)
{
    const TFtpClient::OperationSet set(ftp);
    CompareResult result;
    std::error_code error;
    if (!fs::is_directory(localFolder, error)) {
        result.refusal = localFolder + ": нет такой папки";
        return result;
    }
    std::map<std::string, Sides> names;
    // The local walk comes first, so its problems lead result.failed.
    const LocalTree local(localFolder, names);
    result.failed = local.problems;

    // The controller's folders by their paths below the walked one.
    std::map<std::string, FtpFolderPath> folders;
    FtpTreeWalk walk(ftp);
    // Each remote folder's path is kept, so a name found only locally can find the deepest remote
    // folder above it.
    walk.OnFolder = [&](const FtpTreeEntry& folder) {
        folders[folder.relative] = childFolder(*folder.folder, folder.rawName, folder.shown.name);
        return true;
    };
    walk.OnFile = [&](const FtpTreeEntry& file) {
        names[file.relative].remote = file;
        return true;
    };
    // When the walk fails, only its refusal and stop flag are returned, with no names.
    if (!walk.run(remoteFolder)) {
        result.refusal = walk.refusal;
        result.stopped = walk.stopped;
        return result;
    }
    result.root = walk.root();
    // The root under the empty key lets the upward search below always end.
    folders[std::string()] = walk.root();
    result.cut = walk.cut;
    result.failed.insert(result.failed.end(), walk.failed.begin(), walk.failed.end());

    for (const auto& [path, sides] : names) {
        if (walk.stopped || ftp.Stopped()) break;
        ComparedName compared;
        compared.path = path;
        if (sides.local) {
            compared.localBytes = sides.local->bytes;
            compared.localSource = sides.local->source;
        }
        if (sides.remote) {
            compared.remoteFolder = sides.remote->folder;
            compared.serverName = sides.remote->rawName;
            compared.remoteSize = sides.remote->shown.size;
            compared.substituted = sides.remote->substituted;
        }
        const auto notCompared = [&](const std::string& reason) {
            compared.state = Comparison::NotCompared;
            if (!reason.empty()) result.failed.push_back(compared.path + ": " + reason);
        };
        // The name's own problem is in localProblem, so only its parents are checked; those
        // reasons are already listed, so no reason is added.
        if (!sides.localProblem.empty() || belowUnreadable(local.unreadable, parentOf(path))) {
            // Said already among the local problems.
            notCompared(std::string());
        } else if (!sides.remote) {
            // Only on the PC, as far as the controller's folders were read
            // whole; past the walk's bound nothing is known of it.
            std::string reached = parentOf(path);
            while (!folders.count(reached)) reached = parentOf(reached);
            // Only a folder listed whole proves the name absent there; otherwise the name is left
            // out of the result entirely.
            if (!walk.wholeFolders.count(reached)) continue;
            compared.state = Comparison::OnlyLocal;
            compared.remoteFolder = folders[reached];
            const std::string parent = parentOf(path);
            // For "a/b/c/f" with "a" reached, the parent "a/b/c" gives "b/c"; with "" reached it
            // gives "a/b/c"; when the parent itself was reached it gives "".
            compared.foldersToMake = parent.size() > reached.size() ? parent.substr(reached.empty() ? 0 : reached.size() + 1) : "";
        } else if (!sides.local) {
            compared.state = Comparison::OnlyRemote;
        } else if (sides.remote->shown.size != std::to_string(sides.local->bytes)) {
            // Different sizes differ without reading.
            compared.state = Comparison::Differs;
        } else if (!walk.moves().enter(*sides.remote->folder)) {
            if (walk.moves().misplaced()) {
                result.refusal = walk.moves().error();
                return result;
            }
            if (ftp.Stopped()) break;
            notCompared(walk.moves().error());
        } else {
            // An empty digest means the server gave none; the local file is read only when a
            // digest came.
            const std::string held = ftp.RemoteSha256(sides.remote->rawName, true);
            std::string reason;
            const auto here = held.empty() ? std::nullopt : localSha256(sides.local->source, reason);
            // A stop during the digest ends the loop without recording this name.
            if (held.empty() && ftp.Stopped()) break;
            if (held.empty()) notCompared(ftp.ErrorText());
            else if (!here) notCompared("на ПК не читается: " + reason);
            else if (held != *here) compared.state = Comparison::Differs;
        }
        // Not-compared names are recorded too; the map's ordering keeps names sorted by path.
        result.names.push_back(compared);
    }
    result.stopped = walk.stopped || ftp.Stopped();
    return result;
}

}  // namespace kv
