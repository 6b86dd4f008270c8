// The FTP client of the loader: one session with a controller's FTP server.
//
// Every operation blocks until done and reports through its status (non-zero
// success) and ErrorText; nothing throws. Texts are UTF-8. Names travel to the
// server as the bytes they came as: a name seen in a listing or a reply goes
// back unchanged, so names in code page 1251 on a server without UTF-8 work.
//
// Every wait has a limit: a reply must be complete within ReplyTimeout of the
// request, a transfer fails when no byte moves for ReplyTimeout, and a listing
// when less than 1 KiB of it arrives in ReplyTimeout (a server trickling a
// listing a byte at a time would otherwise hold the session for days). A
// session that failed is closed at once, without waiting for the server.
#pragma once

#include "ftp/ftplisting.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv {

class FtpSession;

class TFtpClient {
public:
    TFtpClient();
    ~TFtpClient();
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    // "host", "host:port" or "[ipv6]:port"; port 21 when none is given.
    std::string Hostname;
    std::string Username;
    std::string Password;

    // 1 while a session is open, 0 otherwise. Never touches the network.
    int ConnectionState() const;
    // What the last failed operation ran into, in words an operator can use.
    const std::string& ErrorText() const { return errorText_; }

    int Connect();
    void Disconnect();
    // Keeps an idle session alive (NOOP); a server that closed it meanwhile
    // leaves no session.
    int KeepAlive();
    // While idle: takes what the server sent unasked (a closing 421, the end
    // of the connection) without waiting; a session the server ended is
    // closed here. Status 0 when it was.
    int CheckIdle();
    // The control connection's descriptor, readable when the server says
    // something unasked; -1 without a session.
    int ControlDescriptor() const;
    int ChangeRemoteDir(const std::string& path);
    // The same for a path spelled as the server's own bytes (a PWD answer
    // joined with listed names), sent unchanged.
    int ChangeRemoteDirOnServer(const std::string& serverPath);
    // The current directory's entries as a listing document (see
    // ListingDocumentWriter). Empty text after a failure.
    std::string GetCurrentDirListing(const std::string& pattern);
    // The same entries handed on one at a time as they arrive, names shown
    // as text; `rawName` is what the server sent. Status as usual.
    int ListCurrentDir(const std::function<void(const FtpEntry& shown, const std::string& rawName)>& onEntry);
    // Empty text after a failure.
    std::string GetCurrentRemoteDir();
    // The current directory as the server's bytes, read strictly: a PWD
    // answer that is not 257 with the path in quotes on one line, or longer
    // than MaxPathBytes, fails with the answer named in ErrorText.
    std::optional<std::string> CurrentRemoteDirOnServer();
    static constexpr std::size_t MaxPathBytes = 4096;
    // A path the server sent, as text to show.
    std::string ShownServerPath(const std::string& serverPath) const;
    // A new folder in the current directory, named as shown.
    int MakeRemoteDir(const std::string& name);
    // Removes a file of the current directory named by the bytes the listing
    // gave for it.
    int DeleteRemoteFile(const std::string& serverName);
    // The SHA-256 of a file in the current directory, named by the bytes the
    // listing gave: the server's own digest when it has one, else (when
    // `readIfNeeded`) its content read here. Empty after a failure or when
    // the server has no digest and reading is not wanted.
    std::string RemoteSha256(const std::string& serverName, bool readIfNeeded);
    // Stores the file under a temporary name in the current directory and
    // gives it the real name only once the server confirmed all of it, so a
    // failed load never leaves part of a file under the real name.
    // With LocalLinks::Refuse a local symbolic link is not followed: a file
    // that was found plain and became a link since is not loaded.
    enum class LocalLinks { Follow, Refuse };
    int PutFile(const std::string& localFilename, const std::string& remoteFilename, LocalLinks links = LocalLinks::Follow);
    // The local file is replaced only once the whole remote file has arrived.
    int GetFile(const std::string& remoteFilename, const std::string& localFilename);
    // The same for a file named by the exact bytes the listing gave for it.
    // With `listedBytes` (the size the listing gave; -1: none) a save that
    // brings fewer or more bytes fails and keeps no file.
    int GetFileByServerName(const std::string& serverName, const std::string& localFilename, std::int64_t listedBytes = -1);
    // The size of a file of the current directory by SIZE, or by a listing
    // where the server has no SIZE. Missing: the server says there is no
    // such plain file; Unknown: it could not be learnt (ErrorText says why).
    struct RemoteSize {
        enum class State { Known, Missing, Unknown } state = State::Unknown;
        std::int64_t bytes = -1;
    };
    RemoteSize RemoteFileSize(const std::string& serverName);

    // What the last load or save moved: its bytes and their SHA-256 (taken
    // as they passed; empty when the data never flowed to its end).
    struct Moved {
        std::int64_t bytes = 0;
        std::string sha256;
        // How a load's copy was confirmed before it took its name: "hash"
        // (the server's own SHA-256), "read" (read back), "size", or empty.
        std::string verified;
    };
    const Moved& LastTransfer() const { return lastTransfer_; }
    // False: loads and saves take no digest (nobody keeps it), and a load
    // goes from the file to the connection without passing through here.
    bool DigestTransfers = true;

    // How a load confirms its temporary copy before the rename. Best: the
    // server's SHA-256 when its FEAT offers one (HASH or XSHA256), else
    // reading the copy back up to ReadBackLimit bytes, else its SIZE. A copy
    // that differs fails the load: the old file keeps its name and the copy
    // is removed. A save is confirmed too when the server gives a digest
    // (and the transfer takes one). None: no check (the default).
    enum class Verify { None, Size, Read, Hash, Best };
    Verify VerifyLoads = Verify::None;
    // "проверено по SHA-256 сервера", "… чтением копии", "… по размеру": how
    // the last load was confirmed; empty when it was not.
    std::string VerifiedText() const;
    std::int64_t ReadBackLimit = 64LL * 1024 * 1024;

    // Asks the running operation to stop (safe from OnWait and the progress
    // handlers): whatever it waits for (the connection, a reply, a listing,
    // a transfer's data) it ends within a tenth of a second. A stopped
    // log-on leaves no session; any other stop leaves the session usable:
    // a reply the server still owes is read before the next command.
    void Cancel() { cancelRequested_ = true; }
    // True when the last operation ended because of Cancel.
    bool Stopped() const { return stopped_; }
    // While one lives, a set of operations (a backup, a synchronise) stops
    // as a whole: a stop asked for between two of them stops the next one
    // instead of being forgotten when it begins.
    class OperationSet {
    public:
        explicit OperationSet(TFtpClient& ftp) : ftp_(ftp), outer_(ftp.inSet_) { ftp_.inSet_ = true; }
        ~OperationSet() { ftp_.inSet_ = outer_; }
        OperationSet(const OperationSet&) = delete;
        OperationSet& operator=(const OperationSet&) = delete;

    private:
        TFtpClient& ftp_;
        bool outer_;
    };
    // Called about forty times a second while an operation waits for the
    // server, and between the chunks of a transfer.
    std::function<void()> OnWait;

    // Bytes transferred so far, about ten times a second and once at the end.
    std::function<void(std::int64_t bytesDone)> OnPutProgress;
    std::function<void(std::int64_t bytesDone)> OnGetProgress;

    // Time limits, in seconds.
    int ConnectTimeout = 10;
    int ReplyTimeout = 30;

    // A listing beyond these is refused: no controller folder comes near them.
    static constexpr std::int64_t MaxListingEntries = 2'000'000;
    static constexpr std::int64_t MaxListingBytes = 256 * 1024 * 1024;

private:
    int fail(const std::string& text);
    // Runs an operation on the open session, turning every failure into
    // ErrorText; a session that broke is closed.
    int run(const std::string& what, const std::function<void(FtpSession&)>& operation);
    // Serves OnWait; true once Cancel was asked for.
    bool waitTick();
    // Forgets any stop asked for before the operation that starts now.
    void beginOperation();
    int getFile(const std::string& shownName, const std::string& serverName, const std::string& localFilename,
                std::int64_t listedBytes);
    // Confirms a load's copy as VerifyLoads asks; how ("hash", "read",
    // "size"), or OperationFailed saying what differs.
    // Reads a file of the current directory through and digests it; Cancel
    // stops it.
    struct ReadDigest {
        std::int64_t bytes = 0;
        std::string sha256;
    };
    ReadDigest readDigest(FtpSession& session, const std::string& serverName);
    std::string verifyCopy(FtpSession& session, const std::string& copy, std::int64_t sentBytes,
                           const std::function<std::string()>& sentDigest);

    std::unique_ptr<FtpSession> session_;
    Moved lastTransfer_;
    bool cancelRequested_ = false;
    bool stopped_ = false;
    bool inSet_ = false;
    std::string errorText_;
};

}  // namespace kv
