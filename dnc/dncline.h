// One machine's line as the DNC server serves it, on a thread of its own:
// the port always open and listening, every program the machine punches
// kept under its number, every request it sends answered, sends asked for
// from outside queued in order. Nothing one line meets (a held line,
// endless data, a lost adapter, a folder that cannot be written) reaches
// another line: each has its own thread, port and state.
#pragma once

#include "core/journal.h"
#include "core/machines.h"
#include "dnc/linestatus.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv::dnc {

struct LineEnvironment {
    // A reception larger than this is not kept.
    std::int64_t receiveLimitBytes = 64LL * 1024 * 1024;
    // Each reception, request and send, once it has ended. Called from the
    // line's thread; must be safe to call from several lines at once.
    std::function<void(JournalEntry)> journal;
    // Said once per change of a line's fortunes (opened, lost, back).
    std::function<void(const std::string&)> say;
    // Where a program goes that its receive folder would not take, so that
    // nothing a machine punched is lost; empty: nowhere else.
    std::string fallbackDir;
    // The port is not opened until Serve() (the shop's server is asked
    // first who holds the line); this is the line's state meanwhile.
    std::string startHeld;
};

// A program to send down the line.
struct Outgoing {
    std::string name;  // as it is shown ("O1234.nc")
    // The file to send; or, when empty, these bytes.
    std::string path;
    std::string bytes;
    bool drip = false;
    // What asked for it ("запрос (PRG=1234)", "kvtool dnc send: ivanov").
    std::string origin;
    // The request could not be met: what is sent is the short answer, and
    // the journal calls the request failed with this reason.
    std::string refusal;
    // Milliseconds to wait before the send (the request delay).
    std::int64_t delayMs = 0;
    // Told of the outcome once the send has ended (done, failed or
    // stopped, and the words journalled), on the line's thread.
    std::function<void(const std::string& result, const std::string& message)> onFinished;
};

class DncLine {
public:
    DncLine(Machine machine, LineEnvironment environment);
    // Stops the line (see Stop) and waits for its thread.
    ~DncLine();
    DncLine(const DncLine&) = delete;
    DncLine& operator=(const DncLine&) = delete;

    const Machine& machine() const { return machine_; }
    // A program larger than this is neither kept nor sent.
    std::int64_t receiveLimitBytes() const { return environment_.receiveLimitBytes; }
    // Starts the line's thread.
    void Start();
    // Asks the thread to end: a reception under way is dropped (nothing is
    // kept of it), a send is cut, the port closed. Returns at once; the
    // destructor waits.
    void RequestEnd();

    LineStatus Status() const;
    // Queues a send behind what the line is doing; the queue's length, or
    // -1 with `error` when the line cannot take it.
    int Queue(Outgoing outgoing, std::string& error);
    // Stops the send under way, drops the queue and any reception under way.
    void StopWork();
    // Another DNC server holds the line (`holder` names it): the port is
    // closed at the next quiet moment, never in the middle of a transfer,
    // and stays closed until Serve().
    void HoldElsewhere(const std::string& holder);
    void Serve();

private:
    struct Worker;
    Machine machine_;
    LineEnvironment environment_;
    std::unique_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace kv::dnc
