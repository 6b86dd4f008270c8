/*
 * A state machine driven by bytes through Received and by time through Tick. Leader bytes are
 * skipped; the first other byte starts a program, and if it is '%' the next '%' closes it. Once
 * the mark has come, markSeen_ lets only its line break in: any other byte ends the program and is
 * read again as the start of the next one. finish resets the catcher through Drop before it calls
 * OnProgram.
 */
#include "dnc/programcatcher.h"

namespace kv::dnc {
namespace {

// Bytes that may come before a program without starting it: the tape's
// leader, blank space, and the flow-control bytes a control sends.
bool beforeProgram(char c) { return c == '\0' || c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == 0x11 || c == 0x13; }

}  // namespace

void ProgramCatcher::Received(std::string_view bytes, std::int64_t nowMs)
{
    while (!bytes.empty()) {
        if (!started_) {
            std::size_t first = 0;
            while (first < bytes.size() && beforeProgram(bytes[first])) ++first;
            bytes.remove_prefix(first);
            if (bytes.empty()) return;
            started_ = true;
            // Only a program starting with '%' can end by a mark; any other ends when the line
            // falls quiet or passes the limit.
            tapeMarked_ = bytes.front() == '%';
            program_.assign(1, bytes.front());
            bytes.remove_prefix(1);
            lastByteAtMs_ = nowMs;
            continue;
        }
        lastByteAtMs_ = nowMs;
        if (markSeen_) {
            // The end mark's line break (CR, LF or CR LF) belongs to the program.
            const char c = bytes.front();
            // CR is taken only right after the '%', so "%\r\n" keeps both bytes and ends at the
            // LF; with "%\rO1", 'O' ends the program and starts the next one.
            const bool lineBreak = c == '\n' || (c == '\r' && (overLimit_ || program_.back() == '%'));
            if (!lineBreak) {
                finish(overLimit_ ? End::TooLarge : End::TapeMark);
                // The byte is not consumed: the next turn of the loop starts a new program with
                // it.
                continue;
            }
            if (!overLimit_) program_ += c;
            bytes.remove_prefix(1);
            if (c == '\n') finish(overLimit_ ? End::TooLarge : End::TapeMark);
            continue;
        }
        std::size_t take = bytes.size();
        bool ends = false;
        if (tapeMarked_) {
            if (const auto mark = bytes.find('%'); mark != std::string_view::npos) {
                // The opening '%' was consumed when the program started, so this is the closing
                // mark, and take includes it.
                take = mark + 1;
                ends = true;
            }
        }
        // Once over the limit, the program stays over it until it ends, and each later chunk is
        // discarded.
        if (overLimit_ || Bytes() + static_cast<std::int64_t>(take) > maxBytes_) {
            // Over the limit: the rest of this program is heard and dropped.
            overLimit_ = true;
            program_.clear();
            // shrink_to_fit releases the memory the discarded bytes held, not just the length.
            program_.shrink_to_fit();
        } else {
            program_.append(bytes.substr(0, take));
        }
        bytes.remove_prefix(take);
        if (ends) {
            markSeen_ = true;
            markSeenAtMs_ = nowMs;
        }
    }
}

void ProgramCatcher::Tick(std::int64_t nowMs, bool moreWaiting)
{
    if (!started_) return;
    if (markSeen_ && nowMs - markSeenAtMs_ >= MarkTailMs) {
        finish(overLimit_ ? End::TooLarge : End::TapeMark);
        return;
    }
    if (moreWaiting) {
        // While bytes wait in the driver, the quiet time counts from when they have all been read.
        lastByteAtMs_ = nowMs;
        return;
    }
    if (nowMs - lastByteAtMs_ >= idleMs_) finish(overLimit_ ? End::TooLarge : End::QuietLine);
}

void ProgramCatcher::Drop()
{
    started_ = tapeMarked_ = overLimit_ = markSeen_ = false;
    program_.clear();
}

void ProgramCatcher::finish(End why)
{
    // The bytes are moved out and the state reset first, so OnProgram may feed the catcher again.
    std::string program = std::move(program_);
    Drop();
    if (OnProgram) OnProgram(why == End::TooLarge ? std::string() : std::move(program), why);
}

}  // namespace kv::dnc
