#include "app/dialogs/programlines.h"

#include "core/text.h"

#include <cstring>

namespace {

constexpr std::size_t MaxShownLineBytes = 400;

}  // namespace

ProgramLines::ProgramLines(std::string text, QObject* parent) : QAbstractListModel(parent), text_(std::move(text))
{
    for (std::size_t at = 0; at < text_.size();) {
        starts_.push_back(static_cast<std::uint32_t>(at));
        const void* end = std::memchr(text_.data() + at, '\n', text_.size() - at);
        if (!end) break;
        at = static_cast<std::size_t>(static_cast<const char*>(end) - text_.data()) + 1;
    }
}

int ProgramLines::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(starts_.size()); }

QVariant ProgramLines::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(starts_.size())) return {};
    const std::size_t row = static_cast<std::size_t>(index.row());
    const std::size_t start = starts_[row];
    std::size_t end = row + 1 < starts_.size() ? starts_[row + 1] - 1 : text_.size();
    if (end > start && text_[end - 1] == '\r') --end;
    std::string_view line(text_.data() + start, end - start);
    const bool cut = line.size() > MaxShownLineBytes;
    std::string shown = kv::visibleText(line.substr(0, MaxShownLineBytes));
    if (cut) shown += "…";
    return QString("%1  %2").arg(index.row() + 1, 6).arg(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}
