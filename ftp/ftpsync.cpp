#include "ftp/ftpsync.h"

#include <algorithm>
#include <utility>

namespace kv {
namespace {

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool plainAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

}  // namespace

std::vector<SyncStep> syncSteps(const CompareResult& compared, bool deleteOnlyRemote)
{
    std::vector<SyncStep> steps;
    for (const ComparedName& name : compared.names) {
        if (name.state == Comparison::Differs || name.state == Comparison::OnlyLocal)
            steps.push_back({SyncStep::Kind::Load, name});
        else if (name.state == Comparison::OnlyRemote && deleteOnlyRemote)
            steps.push_back({SyncStep::Kind::Delete, name});
    }
    return steps;
}

FtpSync::FtpSync(TFtpClient& ftp, std::string remoteFolder, std::string localFolder)
    : ftp_(ftp), remoteFolder_(std::move(remoteFolder)), localFolder_(std::move(localFolder))
{
}

SyncResult FtpSync::run(const std::vector<SyncStep>& steps)
{
    const TFtpClient::OperationSet set(ftp_);
    SyncResult result;
    if (!ftp_.ChangeRemoteDir(remoteFolder_) || (root_ = ftp_.GetCurrentRemoteDir()).empty()) {
        result.refusal = ftp_.ErrorText();
        result.stopped = ftp_.Stopped();
        return result;
    }
    cwd_ = root_;
    for (const SyncStep& step : steps) {
        // A session that broke is opened again for the steps still to come.
        if (ftp_.ConnectionState() == 0) {
            cwd_.clear();
            listed_.clear();
            if (!ftp_.Connect()) {
                result.failed.push_back(step.name.path + ": " + ftp_.ErrorText());
                break;
            }
        }
        if (OnStepStarting) OnStepStarting(step);
        const bool loading = step.kind == SyncStep::Kind::Load;
        const std::string error = loading ? load(step.name) : remove(step.name);
        if (ftp_.Stopped()) {
            result.stopped = true;
            if (OnStepEnded) OnStepEnded(step, error);
            break;
        }
        if (!error.empty()) {
            result.failed.push_back(step.name.path + ": " + error);
        } else if (loading) {
            ++result.loaded;
            result.bytes += ftp_.LastTransfer().bytes;
        } else {
            ++result.deleted;
        }
        if (OnStepEnded) OnStepEnded(step, error);
    }
    return result;
}

std::string FtpSync::load(const ComparedName& name)
{
    if (name.substituted)
        return "на станке это имя нельзя записать так, как его хранит ПК; файл не загружен";
    const bool entered = name.remoteFolder.empty() ? enterFolderOf(name.path) : enter(name.remoteFolder);
    if (!entered) return ftp_.ErrorText();
    const std::string file = nameOf(name.path);
    // A name that is not plain ASCII goes out spelled as the server spells
    // the folder's names, which its listing teaches.
    if (!plainAscii(file) && listed_ != cwd_) {
        ftp_.ListCurrentDir([](const FtpEntry&, const std::string&) {});
        listed_ = cwd_;
    }
    return ftp_.PutFile(joined(localFolder_, name.path), file) ? std::string() : ftp_.ErrorText();
}

std::string FtpSync::remove(const ComparedName& name)
{
    if (name.remoteFolder.empty() || name.serverName.empty()) return "на станке такого файла нет";
    if (!enter(name.remoteFolder)) return ftp_.ErrorText();
    return ftp_.DeleteRemoteFile(name.serverName) ? std::string() : ftp_.ErrorText();
}

bool FtpSync::enter(const std::string& serverFolder)
{
    if (cwd_ == serverFolder) return true;
    cwd_.clear();
    if (!ftp_.ChangeRemoteDir(serverFolder)) return false;
    cwd_ = serverFolder;
    return true;
}

bool FtpSync::enterFolderOf(const std::string& relativePath)
{
    const auto slash = relativePath.rfind('/');
    if (slash == std::string::npos) return enter(root_);
    const std::string folder = joined(root_, relativePath.substr(0, slash));
    if (cwd_ == folder) return true;
    if (ftp_.ChangeRemoteDir(folder)) {
        cwd_ = folder;
        return true;
    }
    if (ftp_.Stopped()) return false;
    // Made one level at a time from the root, each entered as it exists.
    if (!enter(root_)) return false;
    std::string reached = root_;
    std::size_t begin = 0;
    while (begin < slash) {
        const std::size_t end = std::min(relativePath.find('/', begin), slash);
        const std::string part = relativePath.substr(begin, end - begin);
        reached = joined(reached, part);
        if (!ftp_.ChangeRemoteDir(part)) {
            if (ftp_.Stopped() || !ftp_.MakeRemoteDir(part) || !ftp_.ChangeRemoteDir(part)) {
                cwd_.clear();
                return false;
            }
        }
        begin = end + 1;
    }
    cwd_ = reached;
    return true;
}

}  // namespace kv
