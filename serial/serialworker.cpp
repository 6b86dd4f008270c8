// The worker of TSerialPort: status polls, reads into clusters, the write in
// progress, and the events, all handed over to the main thread.
#include "serial/serialport.h"
#include "serial/serialline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace kv {
namespace {

// Event mask bits of the original interface.
enum : std::uint32_t {
    EvRxChar = 0x01,
    EvRxFlag = 0x02,
    EvTxEmpty = 0x04,
    EvCts = 0x08,
    EvDsr = 0x10,
    EvRlsd = 0x20,
    EvBreak = 0x40,
    EvErr = 0x80,
    EvRing = 0x100,
};

// Modem status word bits.
enum : std::uint32_t { MsCts = 0x10, MsDsr = 0x20, MsRing = 0x40, MsRlsd = 0x80 };

// Line error word bits.
enum : std::uint32_t { CeRxOver = 0x1, CeOverrun = 0x2, CeParity = 0x4, CeFrame = 0x8, CeBreak = 0x10 };

}  // namespace

// What one pass hands over to the main thread, in order.
struct TSerialPort::Pending {
    // Closures built while deviceLock_ is held and run through handOver after it is released, in
    // the order queued.
    std::vector<std::function<void()>> calls;
    // Ev bits gathered by statusPoll and makeCluster, which dispatch turns into event calls.
    std::uint32_t events = 0;
    void report(TSerialPort* port, std::uint32_t place, std::uint32_t code, std::string msg, std::uint8_t noise)
    {
        // The message is moved into the closure so it outlives this pass. ProcessError runs later
        // on the main thread.
        calls.push_back([port, place, code, msg = std::move(msg), noise] { port->ProcessError(place, code, msg, noise); });
    }
};

void TSerialPort::handOver(std::function<void()> call)
{
    // In quiet mode the call is dropped, not deferred.
    if (ThreadQuietMode) return;
    handOver_->Call(std::move(call));
}

void TSerialPort::deliver(Pending& out)
{
    for (auto& call : out.calls) handOver(std::move(call));
    // Clearing lets a second deliver in the same pass send only what was queued since. After the
    // hang-up check, that is just what lineLost added.
    out.calls.clear();
}

void TSerialPort::workerLoop()
{
    WorkerState& state = worker_state_;
    state.lastReadTick = serialline::monotonicMs();
    state.working = active_;
    for (;;) {
        // The loop ends only once terminate_ is set and no open is being served.
        if (terminate_ && !state.working) break;
        if (!state.working) {
            threadRunning_ = false;
            // While lost_ stays set the thread stays idle, even with active_ set.
            state.working = active_ && !lost_;
            if (state.working) {
                // A new open: its status starts from nothing.
                state.countsKnown = false;
                state.markCarry.clear();
                state.lastReadTick = serialline::monotonicMs();
                continue;
            }
            pollfd wake{wakeFd_, POLLIN, 0};
            ::poll(&wake, 1, 200);
            std::uint64_t drained;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &drained, sizeof drained);
            continue;
        }
        threadRunning_ = true;
        Pending out;
        int fd = -1;
        short awaited = 0;
        // Starts at idlePollMs_ and may only be shortened below.
        int timeoutMs = idlePollMs_;
        {
            std::lock_guard lock(deviceLock_);
            fd = fd_;
            // Status is polled first, so readStep sees a fresh commStateInQueue_ and pollErrors,
            // and the write is serviced before the read.
            if (active_ && fd >= 0) statusPoll(out);
            if (!lost_) writeCheck(out);
            if (active_ && fd >= 0 && !lost_) readStep(out);
            if (out.events && !destroying_ && !lost_) dispatch(out.events, out);
            // POLLIN is awaited only with an empty input queue. With bytes waiting it would fire
            // at once, so the loop instead sleeps until their quiet time is due.
            if (active_ && commStateInQueue_ == 0) awaited |= POLLIN;
            if (sendInProgress_ && !writeAborted_) {
                // A paced or held line is looked at again soon instead of
                // being waited on for room it already has.
                if (fd >= 0 && writeAllowance() == 0)
                    timeoutMs = 5;
                else
                    awaited |= POLLOUT;
            }
            if (active_ && commStateInQueue_ > 0) {
                // Wake when the quiet time of the waiting bytes runs out.
                const double due = static_cast<double>(commStateInQueue_) * rtoCharDelayTime_ / 1000.0 + rtoExtraDelayTime_;
                // For example, 10 bytes with rtoCharDelayTime_ 1000 and rtoExtraDelayTime_ 20 give
                // due 30. A last read 12 ms ago leaves 30 + 1 - 12 = 19 ms. The +1 carries the
                // poll past readStep's strict comparison.
                const auto left = static_cast<std::int64_t>(due) + 1 - (serialline::monotonicMs() - state.lastReadTick);
                // A deadline already past clamps to 0, so poll returns at once.
                if (left < timeoutMs) timeoutMs = left > 0 ? static_cast<int>(left) : 0;
            }
        }
        if (lost_) {
            // Out of the working branch before the main thread closes the
            // port, so that the close does not wait for this thread.
            state.working = false;
            threadRunning_ = false;
            deliver(out);
            continue;
        }
        deliver(out);

        if (!active_) {
            // After the port goes inactive, the loop keeps its working state until writeCheck
            // settles the write in progress.
            if (!sendInProgress_) state.working = false;
            continue;
        }
        // The device is always watched: a hang-up shows even when nothing
        // is awaited from it.
        pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {fd, awaited, 0}};
        ::poll(waits, 2, timeoutMs);
        if (waits[0].revents & POLLIN) {
            std::uint64_t drained;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &drained, sizeof drained);
        }
        // POLLHUP and POLLERR are reported even when no events were requested on the device.
        if (waits[1].revents & (POLLHUP | POLLERR)) {
            std::lock_guard lock(deviceLock_);
            // Only the device this pass looked at, still open.
            if (active_ && fd_ == fd && !lost_) lineLost(EIO, out);
        }
        // A loss found by the hang-up check sends out its calls here, not on the next pass.
        if (lost_) {
            state.working = false;
            threadRunning_ = false;
            deliver(out);
        }
    }
    threadRunning_ = false;
    // Set last, after threadRunning_ is cleared.
    threadEnded_ = true;
}

void TSerialPort::lineLost(int error, Pending& out)
{
    lost_ = true;
    // A write cut off by the loss keeps its partial count in writtenBytes_. It is then reported in
    // order: error 9920, portLost, and OnWriteDone.
    const bool writing = sendInProgress_;
    if (writing) {
        writtenBytes_ = bytesWritten_;
        sendInProgress_ = false;
        writeBuffer_ = nullptr;
    }
    out.report(this, 9920, static_cast<std::uint32_t>(error), "Error port lost", 0);
    out.calls.push_back([this, error] { portLost(error); });
    if (writing) out.calls.push_back([this] { fire(Event::OnWriteDone); });
}

using serialline::isHangUp;

void TSerialPort::statusPoll(Pending& out)
{
    WorkerState& state = worker_state_;
    const int fd = fd_;
    std::uint32_t events = 0;

    if (modemAvailable_) {
        int lines = 0;
        // A hang-up ends the poll at once. Any other error is reported, and the last known line
        // states stay.
        if (const int error = serialline::modemLines(fd, lines); isHangUp(error)) {
            lineLost(error, out);
            return;
        } else if (error) {
            out.report(this, 9905, static_cast<std::uint32_t>(error), "Error getting ModemStatus", 0);
        } else {
            std::uint32_t word = 0;
            if (lines & serialline::LineCts) word |= MsCts;
            if (lines & serialline::LineDsr) word |= MsDsr;
            if (lines & serialline::LineRing) word |= MsRing;
            if (lines & serialline::LineDcd) word |= MsRlsd;
            // exchange returns the previous word, so only changes raise events. For example, old
            // CTS|DSR and new DSR give a changed CTS and so EvCts.
            const std::uint32_t old = modemState_.exchange(word);
            ctsState_ = word & MsCts;
            dsrState_ = word & MsDsr;
            rlsdState_ = word & MsRlsd;
            ringState_ = word & MsRing;
            const std::uint32_t changed = old ^ word;
            if (changed & MsCts) events |= EvCts;
            if (changed & MsDsr) events |= EvDsr;
            if (changed & MsRlsd) events |= EvRlsd;
            if (changed & MsRing) {
                events |= EvRing;
                // Fired on a ring change either way, rising or falling, in addition to EvRing.
                if (assigned(Event::OnRIEvent)) out.calls.push_back([this] { fire(Event::OnRIEvent); });
            }
        }
    } else {
        // Lines that cannot be read count as set.
        modemState_ = MsCts | MsDsr | MsRlsd;
        ctsState_ = dsrState_ = rlsdState_ = true;
        ringState_ = false;
    }

    // Line status: error bits since the last poll, hold flags, queue counts.
    state.pollErrors = 0;
    // Rounds repeat until two successive reads agree, at most 8. A status that moves during the
    // poll is read again, and each differing round queues OnCommStat. An unchanged status ends
    // after one round.
    for (int round = 0; round < 8; ++round) {
        std::uint32_t errors = 0;
        if (countsAvailable_) {
            serialline::ErrorCounts counts;
            if (const int error = serialline::errorCounts(fd, counts); isHangUp(error)) {
                lineLost(error, out);
                return;
            } else if (error) {
                out.report(this, 9803, static_cast<std::uint32_t>(error), "Error ClearCommError", 0);
                // After a failed count read the round stops and the queue counts are not
                // refreshed.
                break;
            }
            const std::uint32_t now[5] = {counts.bufferOverrun, counts.overrun, counts.parity, counts.frame, counts.brk};
            static constexpr std::uint32_t bits[5] = {CeRxOver, CeOverrun, CeParity, CeFrame, CeBreak};
            for (int i = 0; i < 5; ++i) {
                // The first read after an open only sets the baseline, so counts gathered before
                // it are not errors. A parity count going from 3 to 5 sets CeParity.
                if (state.countsKnown && now[i] != state.counts[i]) errors |= bits[i];
                state.counts[i] = now[i];
            }
            state.countsKnown = true;
        }
        int in = 0, outQueued = 0;
        serialline::inputQueued(fd, in);
        serialline::outputQueued(fd, outQueued);
        std::uint32_t flags = 0;
        const std::int32_t flow = flowControl_;
        if ((flow & 0x4) && !ctsState_) flags |= fCtlHold;
        if ((flow & 0x8) && !dsrState_) flags |= fDsrHold;
        state.pollErrors |= errors;
        if (errors & (CeParity | CeFrame | CeOverrun | CeRxOver)) events |= EvErr;
        if (errors & CeBreak) events |= EvBreak;
        const auto inQueue = static_cast<std::uint32_t>(in);
        const auto outQueue = static_cast<std::uint32_t>(outQueued);
        // Stops when errors, hold flags and both queue counts match what is stored.
        if (errors == commError_ && flags == commStateFlags_ && inQueue == commStateInQueue_ && outQueue == commStateOutQueue_)
            break;
        commError_ = errors;
        commStateFlags_ = flags;
        commStateInQueue_ = inQueue;
        commStateOutQueue_ = outQueue;
        if (assigned(Event::OnCommStat)) out.calls.push_back([this] { fire(Event::OnCommStat); });
    }
    // readStep sets lastInQueue to 0 after a read, so any bytes that arrive after it raise
    // EvRxChar again.
    if (commStateInQueue_ > state.lastInQueue) events |= EvRxChar;
    state.lastInQueue = commStateInQueue_;
    // EvTxEmpty is raised only when the output queue goes from non-empty to empty with no write in
    // progress.
    if (state.lastOutQueue > 0 && commStateOutQueue_ == 0 && !sendInProgress_) events |= EvTxEmpty;
    state.lastOutQueue = commStateOutQueue_;
    out.events |= events;
}

void TSerialPort::writeCheck(Pending& out)
{
    if (!sendInProgress_) return;
    const auto settle = [&](std::uint32_t transferred) {
        writtenBytes_ = transferred;
        sendInProgress_ = false;
        writeBuffer_ = nullptr;
    };
    // An aborted write, or a closed device, ends the write with the bytes written so far, reported
    // as ECANCELED under 9702.
    if (writeAborted_ || fd_ < 0) {
        writeAborted_ = false;
        settle(bytesWritten_);
        out.report(this, 9702, ECANCELED, "Error getting Overlapped Result", 0);
        out.calls.push_back([this] { fire(Event::OnWriteDone); });
        return;
    }
    const std::int64_t now = serialline::monotonicMs();
    // For example, 100 bytes to write, 40 already written and an allowance of 16 give a 16-byte
    // write.
    const std::uint32_t allowed = std::min(bytesToWrite_ - bytesWritten_, writeAllowance());
    if (allowed > 0) {
        const ssize_t n = ::write(fd_, writeBuffer_ + bytesWritten_, allowed);
        if (n > 0) {
            bytesWritten_ += static_cast<std::uint32_t>(n);
            // The time-out counts from the last byte the driver took, or
            // from when what it took will have left the line: a line that
            // moves, however unevenly, never times out.
            writeStartTick_ = now;
            lineTook(static_cast<std::uint32_t>(n), now);
        } else if (n < 0 && isHangUp(errno)) {
            lineLost(errno, out);
            return;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            const auto error = static_cast<std::uint32_t>(errno);
            settle(bytesWritten_);
            out.report(this, 9702, error, "Error getting Overlapped Result", 0);
            out.calls.push_back([this] { fire(Event::OnWriteDone); });
            return;
        } else {
            // A zero-byte write, EAGAIN or EINTR is kept as EAGAIN, the code a later time-out
            // reports.
            lastWriteError_ = EAGAIN;
        }
    }
    // This also runs when nothing could be written, so a zero-length write finishes on its first
    // pass.
    if (bytesWritten_ == bytesToWrite_) {
        settle(bytesWritten_);
        out.calls.push_back([this] { fire(Event::OnWriteDone); });
        return;
    }
    // No time-out set at all: the write waits for as long as the line is held.
    if (writeTimeoutMs_ != 0 && now - std::max(writeStartTick_, lineFreeAtMs_) > static_cast<std::int64_t>(writeTimeoutMs_)) {
        settle(bytesWritten_);
        out.report(this, 9701, lastWriteError_, "Error write TimeOut", 0);
        out.calls.push_back([this] { fire(Event::OnWriteDone); });
    }
}

void TSerialPort::readStep(Pending& out)
{
    WorkerState& state = worker_state_;
    const std::uint32_t count = commStateInQueue_;
    const std::int64_t now = serialline::monotonicMs();
    if (count == 0) {
        // While nothing waits, the quiet time keeps restarting, so it counts from the last pass
        // that saw an empty queue.
        state.lastReadTick = now;
        return;
    }
    const double quiet = static_cast<double>(count) * rtoCharDelayTime_ / 1000.0 + rtoExtraDelayTime_;
    // 0x1F covers all five Ce bits, so line errors force a read and go out with the bytes they
    // came with.
    const bool due = readRequest_ || count >= clusterSize_ || static_cast<double>(now - state.lastReadTick) > quiet ||
                     (state.pollErrors & 0x1F);
    if (!due) return;
    std::string bytes(count, '\0');
    // Reads only the count statusPoll measured. Bytes that arrived since wait for the next pass.
    const ssize_t n = ::read(fd_, bytes.data(), count);
    readRequest_ = false;
    // On a hard error commStateInQueue_ is kept for a retry, and readRequest_ is already cleared.
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        out.report(this, 9804, static_cast<std::uint32_t>(errno), "Error reading Data", 0);
        return;
    }
    // A read that returned nothing still makes a cluster, empty but carrying pollErrors.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    commStateInQueue_ = 0;
    state.lastInQueue = 0;
    makeCluster(std::move(bytes), out);
    state.lastReadTick = serialline::monotonicMs();
}

void TSerialPort::makeCluster(std::string bytes, Pending& out)
{
    if (destroying_) return;
    WorkerState& state = worker_state_;
    // Parity and framing errors come marked 0xFF 0x00 c, a received 0xFF as
    // 0xFF 0xFF; a mark cut off at the end waits for the next read.
    if (parityType_ != 0) {
        std::string raw = state.markCarry + bytes;
        state.markCarry.clear();
        bytes.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\xFF') {
                bytes += raw[i];
                continue;
            }
            // A 0xFF at the very end, or 0xFF 0x00 at the end, is carried. If raw ends in
            // "A\xFF\x00" and the next read is "B", the carry completes as a mark on B.
            if (i + 1 >= raw.size() || (raw[i + 1] == '\0' && i + 2 >= raw.size())) {
                state.markCarry = raw.substr(i);
                break;
            }
            if (raw[i + 1] == '\xFF') {
                bytes += '\xFF';
                ++i;
            } else if (raw[i + 1] == '\0') {
                bytes += parityErrorReplacement_ ? parityErrorChar_.load() : raw[i + 2];
                i += 2;
            } else {
                // 0xFF followed by any other byte keeps the 0xFF, and the next byte is handled on
                // its own.
                bytes += raw[i];
            }
        }
    }
    // NULs are stripped after unmarking, so a marked character replaced by NUL is removed as well.
    if (stripNullChars_) std::erase(bytes, '\0');
    const char eventChar = eventChar_;
    // Looked for after stripping. A NUL event character never raises EvRxFlag.
    if (eventChar != '\0' && bytes.find(eventChar) != std::string::npos) out.events |= EvRxFlag;

    const auto size = static_cast<std::int32_t>(bytes.size());
    std::unique_ptr<char[]> block;
    // An empty cluster has a null block and size 0.
    if (size > 0) {
        block = std::make_unique<char[]>(bytes.size());
        std::memcpy(block.get(), bytes.data(), bytes.size());
    }
    {
        std::lock_guard lock(clusterLock_);
        clusterList_.push_back(std::make_unique<TSerialCluster>(std::move(block), size, state.pollErrors));
    }
    // One OnRxClusterEvent is queued per cluster.
    out.calls.push_back([this] { fire(Event::OnRxClusterEvent); });
}

void TSerialPort::dispatch(std::uint32_t mask, Pending& out)
{
    // Handlers can read the whole mask of this pass from commEvent_.
    commEvent_ = mask;
    // Events fire in this fixed order, whatever the bit values, with OnCommEvent after all of
    // them. Only events with a handler assigned are queued.
    static constexpr std::pair<std::uint32_t, Event> order[] = {
        {EvBreak, Event::OnBreakEvent}, {EvCts, Event::OnCTSEvent},         {EvDsr, Event::OnDSREvent},
        {EvErr, Event::OnLineErrorEvent}, {EvRing, Event::OnRingEvent},     {EvRlsd, Event::OnRLSDEvent},
        {EvRxChar, Event::OnRxCharEvent}, {EvRxFlag, Event::OnRxEventCharEvent}, {EvTxEmpty, Event::OnTxQueueEmptyEvent},
    };
    for (const auto& [bit, event] : order)
        if ((mask & bit) && assigned(event)) out.calls.push_back([this, event = event] { fire(event); });
    if (mask && assigned(Event::OnCommEvent)) out.calls.push_back([this] { fire(Event::OnCommEvent); });
}

}  // namespace kv
