/*
 * Counts the lines once and records where every Stride-th line begins. After that, only the rows
 * that are asked for get read. startOf jumps to the nearest recorded start, or to the last row it
 * found, and walks forward from there. row then formats that one line after its number.
 */
#include "app/dialogs/programlines.h"

#include "core/text.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int NumberWidth = 6;

}  // namespace

ProgramLines::ProgramLines(std::unique_ptr<kv::program::ProgramText> text) : text_(std::move(text))
{
    std::string_view line;
    std::uint64_t next = 0;
    std::size_t widest = 0;
    // The count stops at INT_MAX because rows_ is an int. lineAt gives each line and where the
    // next one begins.
    for (std::uint64_t at = 0; rows_ < INT_MAX && text_->lineAt(at, line, next); at = next, ++rows_) {
        if (rows_ % Stride == 0) starts_.push_back(at);
        // Line lengths are capped at MaxShownLineBytes + 1, since longer rows are cut and end in
        // an ellipsis.
        widest = std::max(widest, std::min(line.size(), MaxShownLineBytes + 1));
    }
    // The width adds the number column (6), two spaces and the text: a widest line of 30 bytes
    // gives 38.
    widest_ = NumberWidth + 2 + static_cast<int>(widest);
}

std::uint64_t ProgramLines::startOf(int row)
{
    int at = row / Stride * Stride;
    std::uint64_t start = starts_[static_cast<std::size_t>(row / Stride)];
    // For row 130 the walk starts at row 128 (130 / 64 * 64), or at the cached row when that lies
    // between 128 and 130.
    if (lastRow_ >= at && lastRow_ <= row) at = lastRow_, start = lastStart_;
    std::string_view line;
    std::uint64_t next = 0;
    for (; at < row && text_->lineAt(start, line, next); ++at) start = next;
    lastRow_ = row;
    lastStart_ = start;
    return start;
}

QString ProgramLines::row(int row)
{
    if (row < 0 || row >= rows_) return {};
    std::string_view line;
    std::uint64_t next = 0;
    if (!text_->lineAt(startOf(row), line, next)) return {};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool cut = line.size() > MaxShownLineBytes;
    std::string shown = kv::visibleText(line.substr(0, MaxShownLineBytes));
    if (cut) shown += "…";
    return QString("%1  %2").arg(row + 1, NumberWidth).arg(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}
