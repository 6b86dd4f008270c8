#include "ftp/ftpcompare.h"

#include "core/sha256.h"
#include "ftp/ftpbackup.h"
#include "ftp/ftptree.h"

#include <fstream>
#include <filesystem>
#include <map>
#include <optional>

namespace kv {
namespace {

struct Sides {
    std::optional<FtpTreeEntry> remote;
    std::optional<std::int64_t> localSize;
};

std::string localSha256(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.hex();
}

}  // namespace

const char* comparisonWord(Comparison state)
{
    switch (state) {
    case Comparison::Same: return "same";
    case Comparison::Differs: return "differs";
    case Comparison::OnlyLocal: return "only-local";
    case Comparison::OnlyRemote: return "only-remote";
    }
    return "";
}

CompareResult compareFolders(TFtpClient& ftp, const std::string& remoteFolder, const std::string& localFolder)
{
    const TFtpClient::OperationSet set(ftp);
    CompareResult result;
    std::error_code error;
    if (!std::filesystem::is_directory(localFolder, error)) {
        result.refusal = localFolder + ": нет такой папки";
        return result;
    }
    std::map<std::string, Sides> names;
    // The local side: regular files, links not followed, the manifest left out.
    for (auto it = std::filesystem::recursive_directory_iterator(localFolder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        const std::string relative = std::filesystem::relative(it->path(), localFolder, error).generic_string();
        if (relative == FtpBackup::ManifestName) continue;
        names[relative].localSize = static_cast<std::int64_t>(it->file_size(error));
    }
    if (error) result.failed.push_back(localFolder + ": " + error.message());

    FtpTreeWalk walk(ftp);
    walk.OnFile = [&](const FtpTreeEntry& file) {
        names[file.relative].remote = file;
        return true;
    };
    if (!walk.run(remoteFolder)) {
        result.refusal = ftp.ErrorText();
        return result;
    }
    result.cut = walk.cut;
    result.failed.insert(result.failed.end(), walk.failed.begin(), walk.failed.end());

    for (const auto& [path, sides] : names) {
        if (walk.stopped) break;
        ComparedName compared;
        compared.path = path;
        compared.localBytes = sides.localSize.value_or(-1);
        if (sides.remote) {
            compared.remoteFolder = sides.remote->folder;
            compared.serverName = sides.remote->rawName.empty() ? sides.remote->shown.name : sides.remote->rawName;
            compared.remoteSize = sides.remote->shown.size;
            compared.substituted = sides.remote->substituted;
        }
        if (!sides.remote) {
            compared.state = Comparison::OnlyLocal;
        } else if (!sides.localSize) {
            compared.state = Comparison::OnlyRemote;
        } else if (sides.remote->shown.size != std::to_string(*sides.localSize)) {
            // Different sizes differ without reading.
            compared.state = Comparison::Differs;
        } else {
            const FtpTreeEntry& remote = *sides.remote;
            if (!walk.enter(remote.folder)) {
                result.failed.push_back(remote.folder + ": " + ftp.ErrorText());
                continue;
            }
            const std::string held = ftp.RemoteSha256(remote.rawName.empty() ? remote.shown.name : remote.rawName, true);
            if (held.empty()) {
                if (ftp.Stopped()) break;
                result.failed.push_back(path + ": " + ftp.ErrorText());
                continue;
            }
            if (held != localSha256(localFolder + "/" + path)) compared.state = Comparison::Differs;
        }
        result.names.push_back(compared);
    }
    result.stopped = ftp.Stopped();
    return result;
}

}  // namespace kv
