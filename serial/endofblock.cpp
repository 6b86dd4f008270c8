/*
 * Maps setting names to line-ending forms and rewrites text arriving in pieces, so each CR, LF or
 * CR LF becomes the chosen ending. A CR at the end of a piece is held in pendingCr_ until the next
 * piece shows whether an LF follows. finish flushes a CR still held.
 */
#include "serial/endofblock.h"

namespace kv {

std::optional<EndOfBlock> endOfBlockNamed(std::string_view name)
{
    if (name == "asis") return EndOfBlock::AsIs;
    if (name == "crlf") return EndOfBlock::CrLf;
    if (name == "lf") return EndOfBlock::Lf;
    if (name == "cr") return EndOfBlock::Cr;
    return std::nullopt;
}

std::string_view EndOfBlockConverter::ending() const
{
    switch (form_) {
    case EndOfBlock::CrLf:
        return "\r\n";
    case EndOfBlock::Lf:
        return "\n";
    default:
        return "\r";
    }
}

void EndOfBlockConverter::convert(std::string_view in, std::string& out)
{
    if (form_ == EndOfBlock::AsIs) {
        out.append(in);
        return;
    }
    std::size_t start = 0;
    // An empty piece keeps the CR pending. With Lf, "a\r" then "\nb" gives "a", then "\n" and "b".
    if (pendingCr_ && !in.empty()) {
        out.append(ending());
        pendingCr_ = false;
        if (in.front() == '\n') start = 1;
    }
    for (;;) {
        const auto end = in.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            out.append(in.substr(start));
            return;
        }
        out.append(in.substr(start, end - start));
        if (in[end] == '\n') {
            out.append(ending());
            start = end + 1;
        } else if (end + 1 == in.size()) {
            pendingCr_ = true;
            return;
        } else {
            out.append(ending());
            // CR LF yields one ending, not two.
            start = in[end + 1] == '\n' ? end + 2 : end + 1;
        }
    }
}

void EndOfBlockConverter::finish(std::string& out)
{
    if (pendingCr_) out.append(ending());
    pendingCr_ = false;
}

}  // namespace kv
