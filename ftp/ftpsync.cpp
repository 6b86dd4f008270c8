/*
 * Turns a comparison into load and delete steps and carries them out over one client session.
 * run() goes through the steps in order, opens the session again when it dropped, and sends each
 * step into its folder through FtpFolderMoves, which tracks the server's current folder and
 * notices when the server reports a different one. made_ keeps the folders made so far across
 * steps, and listed_ names the folder whose listing the client last read; moves_ and listed_ are
 * dropped when the session is opened again.
 */
#include "ftp/ftpsync.h"

#include <algorithm>

namespace kv {
namespace {

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "/a/b.nc" gives "b.nc"; a path without a slash is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool plainAscii(const std::string& text)
{
    // The bytes are read as unsigned char, so any byte from 0x80 up counts as non-ASCII instead of
    // comparing as negative.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

}  // namespace

std::vector<SyncStep> syncSteps(const CompareResult& compared, bool deleteOnlyRemote)
{
    std::vector<SyncStep> steps;
    for (const ComparedName& name : compared.names) {
        // Every other state, including a name only on the controller when deleteOnlyRemote is
        // false, gives no step.
        if (name.state == Comparison::Differs || name.state == Comparison::OnlyLocal)
            steps.push_back({SyncStep::Kind::Load, name});
        else if (name.state == Comparison::OnlyRemote && deleteOnlyRemote)
            steps.push_back({SyncStep::Kind::Delete, name});
    }
    return steps;
}

FtpSync::FtpSync(TFtpClient& ftp) : ftp_(ftp), moves_(ftp) {}

SyncResult FtpSync::run(const std::vector<SyncStep>& steps)
{
    const TFtpClient::OperationSet set(ftp_);
    SyncResult result;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const SyncStep& step = steps[i];
        // A session that broke is opened again for the steps still to come.
        if (ftp_.ConnectionState() == 0) {
            moves_.forget();
            listed_.clear();
            if (!ftp_.Connect()) {
                result.stopped = ftp_.Stopped();
                // A stop during the connect ends the run without marking later steps untried. Any
                // other failure records this step as failed and marks every later step untried.
                if (result.stopped) break;
                result.failed.push_back(step.name.path + ": " + ftp_.ErrorText());
                for (std::size_t rest = i + 1; rest < steps.size(); ++rest) result.untried.push_back(steps[rest].name.path);
                break;
            }
        }
        if (OnStepStarting) OnStepStarting(step);
        const bool loading = step.kind == SyncStep::Kind::Load;
        const std::string error = loading ? load(step.name) : remove(step.name);
        // The stop is checked before the result is counted, so a stopped step is counted neither
        // as failed nor as done; OnStepEnded still hears of it.
        if (ftp_.Stopped()) {
            result.stopped = true;
            if (OnStepEnded) OnStepEnded(step, error);
            break;
        }
        if (!error.empty()) {
            result.failed.push_back(step.name.path + ": " + error);
        } else if (loading) {
            ++result.loaded;
            // The byte count comes from the client's last transfer, which is read right after this
            // load.
            result.bytes += ftp_.LastTransfer().bytes;
        } else {
            ++result.deleted;
        }
        if (OnStepEnded) OnStepEnded(step, error);
        // A server that says it is somewhere else than sent: no more steps.
        if (moves_.misplaced()) {
            result.refusal = moves_.error();
            for (std::size_t rest = i + 1; rest < steps.size(); ++rest) result.untried.push_back(steps[rest].name.path);
            break;
        }
    }
    return result;
}

FtpFolderPath FtpSync::folderFor(const ComparedName& name, std::string& error)
{
    if (!name.remoteFolder) {
        error = "папка на станке не известна";
        return nullptr;
    }
    FtpFolderPath folder = name.remoteFolder;
    // Made one level at a time below the deepest folder the controller has;
    // a folder made for an earlier step is entered as it is.
    for (std::size_t begin = 0; begin < name.foldersToMake.size();) {
        // With foldersToMake "a/b", the first pass takes "a" (begin 0, end 1) and the second takes
        // "b" (begin 2, end 3). begin then becomes 4 and the loop ends; an empty foldersToMake
        // makes nothing. The key uses the parent's server path, for example "/nc/a".
        const std::size_t end = std::min(name.foldersToMake.find('/', begin), name.foldersToMake.size());
        const std::string part = name.foldersToMake.substr(begin, end - begin);
        const std::string key = folder->onServer + '/' + part;
        if (const auto known = made_.find(key); known != made_.end()) {
            folder = known->second;
        } else if (FtpFolderPath made = moves_.enterMade(*folder, part)) {
            // Only folders that were made successfully are remembered; a failure returns at once
            // with the error from moves_.
            folder = made_[key] = std::move(made);
        } else {
            error = moves_.error();
            return nullptr;
        }
        begin = end + 1;
    }
    // When enterMade has just left the session in this folder, enter() returns at once without
    // another CWD.
    if (!moves_.enter(*folder)) {
        error = moves_.error();
        return nullptr;
    }
    return folder;
}

std::string FtpSync::load(const ComparedName& name)
{
    // A substituted name is refused before any folder is made for it.
    if (name.substituted)
        return "на станке это имя нельзя записать так, как его хранит ПК; файл не загружен";
    std::string error;
    const FtpFolderPath folder = folderFor(name, error);
    if (!folder) return error;
    const std::string file = nameOf(name.path);
    // A name that is not plain ASCII goes out spelled as the server spells
    // the folder's names, which its listing teaches.
    if (!plainAscii(file) && listed_ != folder->onServer) {
        ftp_.ListCurrentDir([](const FtpEntry&, const std::string&) {});
        listed_ = folder->onServer;
    }
    return ftp_.PutFile(name.localSource, file, TFtpClient::LocalLinks::Refuse) ? std::string() : ftp_.ErrorText();
}

std::string FtpSync::remove(const ComparedName& name)
{
    // An empty serverName means the comparison found no file on the controller.
    if (!name.remoteFolder || name.serverName.empty()) return "на станке такого файла нет";
    if (!moves_.enter(*name.remoteFolder)) return moves_.error();
    // Only the file the comparison saw is removed: one that changed since
    // is left for the next comparison.
    const TFtpClient::RemoteSize now = ftp_.RemoteFileSize(name.serverName);
    if (now.state == TFtpClient::RemoteSize::State::Unknown) return "не удалён: " + ftp_.ErrorText();
    if (now.state == TFtpClient::RemoteSize::State::Missing) return "на станке его уже нет";
    // remoteSize is kept as text, so this check compares strings with the decimal size the server
    // reports now.
    if (std::to_string(now.bytes) != name.remoteSize)
        return "изменился после сравнения (было " + name.remoteSize + " байт, теперь " + std::to_string(now.bytes) + "): не удалён";
    return ftp_.DeleteRemoteFile(name.serverName) ? std::string() : ftp_.ErrorText();
}

}  // namespace kv
