// Programs as a controller punches them, caught from a line that is always
// listening: the NUL leader is dropped, and a program ends at the tape's end
// mark (a program that starts with "%" ends at the next "%", with the line
// break that follows it), when the line falls quiet, or when it passes the
// size limit. What comes after an end mark starts the next program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kv::dnc {

class ProgramCatcher {
public:
    enum class End {
        TapeMark,   // the closing "%" came
        QuietLine,  // the line fell quiet after the program's bytes
        TooLarge,   // more than the limit came: nothing is kept
    };

    ProgramCatcher(std::int64_t idleMs, std::int64_t maxBytes) : idleMs_(idleMs), maxBytes_(maxBytes) {}

    // Bytes from the line, at `nowMs` (a monotonic clock). Each program that
    // ends on the way is handed to OnProgram.
    void Received(std::string_view bytes, std::int64_t nowMs);
    // How long a program whose end mark came waits for the mark's line break.
    static constexpr std::int64_t MarkTailMs = 100;
    // The line is looked at now and then: a quiet line ends the program.
    // `moreWaiting`: bytes wait in the driver, so the line is not quiet.
    void Tick(std::int64_t nowMs, bool moreWaiting = false);
    // Drops the program under way (a stop, a lost line): nothing is handed on.
    void Drop();

    // A program has begun (more than leader and blank bytes came).
    bool Catching() const { return started_; }
    std::int64_t Bytes() const { return static_cast<std::int64_t>(program_.size()); }
    // The first bytes of the program under way (for its number).
    std::string_view Head() const { return program_; }

    // The program's bytes and how it ended; a TooLarge end brings none.
    std::function<void(std::string program, End why)> OnProgram;

private:
    void finish(End why);

    std::int64_t idleMs_;
    std::int64_t maxBytes_;
    std::string program_;
    bool started_ = false;
    bool tapeMarked_ = false;
    // The end mark came: only its line break may follow.
    bool markSeen_ = false;
    std::int64_t markSeenAtMs_ = 0;
    bool overLimit_ = false;
    std::int64_t lastByteAtMs_ = 0;
};

}  // namespace kv::dnc
