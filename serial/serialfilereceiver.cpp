/*
 * Streams received bytes into a replacement file, counting and hashing them. Each reception ends
 * through finish, which drops the file unless Tick has committed it after a quiet line, and then
 * reports why through OnEnd. Begin resets all per-reception state, and every other entry point
 * does nothing while no file is open.
 */
#include "serial/serialfilereceiver.h"

#include "core/localfile.h"
#include "serial/serialline.h"

namespace kv {

bool SerialFileReceiver::Begin(const std::string& path, const ReceiveOptions& options)
{
    // A reception still open ends as stopped, and its temporary file is dropped, before a new one
    // is made.
    Stop();
    error_.clear();
    if (!targetCanBeReplaced(path, error_)) return false;
    auto out = std::make_unique<ReplacementFile>(path);
    if (!out->ok()) {
        error_ = out->error();
        return false;
    }
    out_ = std::move(out);
    options_ = options;
    // With keepLeader the leader counts as program, so NULs are written from the first byte.
    programStarted_ = options.keepLeader;
    total_ = heard_ = 0;
    digest_.reset();
    digestHex_.clear();
    lastByteAtMs_ = 0;
    errorCount_ = 0;
    errorPositions_.clear();
    return true;
}

void SerialFileReceiver::Received(std::string_view bytes)
{
    if (!out_ || bytes.empty()) return;
    heard_ += static_cast<std::int64_t>(bytes.size());
    lastByteAtMs_ = serialline::monotonicMs();
    if (!programStarted_) {
        // Leading NULs are heard but not written, so a cluster of only NULs writes nothing; three
        // NULs then "%" writes just "%".
        const auto first = bytes.find_first_not_of('\0');
        if (first == std::string_view::npos) return;
        bytes.remove_prefix(first);
        programStarted_ = true;
    }
    // The limit is checked before writing, so the file never exceeds maxBytes; a cluster that
    // would cross it ends the reception.
    if (total_ + static_cast<std::int64_t>(bytes.size()) > options_.maxBytes) {
        finish(End::TooLarge);
        return;
    }
    if (!out_->write(bytes.data(), bytes.size())) {
        error_ = out_->error();
        finish(End::WriteFailed);
        return;
    }
    digest_.update(bytes.data(), bytes.size());
    total_ += static_cast<std::int64_t>(bytes.size());
    if (OnProgress) OnProgress(total_);
}

void SerialFileReceiver::LineError()
{
    if (!out_) return;
    ++errorCount_;
    if (errorPositions_.size() < KeptErrorPositions) errorPositions_.push_back(heard_);
}

void SerialFileReceiver::Tick()
{
    if (!out_) return;
    const std::int64_t now = serialline::monotonicMs();
    // Bytes still queued in the driver count as activity and are requested now.
    if (port_.GetCommStateInQueue() > 0) {
        lastByteAtMs_ = now;
        port_.SetReadRequest(true);
        return;
    }
    // With nothing heard yet, a quiet line never ends the reception.
    if (heard_ > 0 && now - lastByteAtMs_ >= options_.idleMs) {
        if (!out_->commit(true)) {
            error_ = out_->error();
            finish(End::WriteFailed);
            return;
        }
        finish(End::QuietLine);
    }
}

void SerialFileReceiver::Stop()
{
    if (out_) finish(End::Stopped);
}

void SerialFileReceiver::Fail(End why)
{
    if (out_) finish(why);
}

void SerialFileReceiver::finish(End why)
{
    // An uncommitted temporary file goes with it.
    out_.reset();
    // The digest covers only the bytes written and stays readable after the end.
    digestHex_ = digest_.hex();
    if (OnEnd) OnEnd(why);
}

}  // namespace kv
