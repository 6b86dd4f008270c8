/*
 * FtpListRows packs each listed entry as three offset-and-length spans into one shared byte buffer
 * plus an image kind and a link flag. FtpListModel serves those rows to Qt views as a flat
 * three-column table, turning UTF-8 into QString only when a view asks. Captions the operator
 * changes are kept in a hash by row and take precedence over the stored caption. replace() and
 * clear() reset the whole model and drop those edits, while append() adds one row at the end with
 * insert notifications.
 */
#include "app/ftplistmodel.h"

#include <QApplication>
#include <QStyle>


namespace {

QString fromUtf8(std::string_view bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

}  // namespace

FtpListRows::Span FtpListRows::keep(std::string_view bytes)
{
    // The offset is the buffer's size before the append, so the span points at the bytes about to
    // be added: with 10 bytes held, keeping "abc" gives {10, 3} and the buffer grows to 13. Spans
    // hold offsets, not pointers, so they stay valid when the buffer reallocates.
    const Span span{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(bytes.size())};
    texts_.append(bytes);
    return span;
}

void FtpListRows::reserve(std::size_t rows, std::size_t textBytes)
{
    rows_.reserve(rows);
    texts_.reserve(textBytes);
}

void FtpListRows::fit()
{
    rows_.shrink_to_fit();
    texts_.shrink_to_fit();
}

void FtpListRows::add(std::string_view caption, std::string_view size, Image image, std::string_view serverName, bool link)
{
    // An empty serverName still gets a span, of length 0, so every row has all three.
    const Span name = keep(caption);
    const Span sizeText = keep(size);
    rows_.push_back(Row{name, sizeText, keep(serverName), image, link});
}

FtpListModel::FtpListModel(QObject* parent) : QAbstractTableModel(parent) {}

const QIcon& FtpListModel::icon(FtpListRows::Image image) const
{
    // Made when first shown: finding them in the icon theme takes a while,
    // and a window with an empty list need not wait for it.
    if (fileIcon_.isNull()) {
        // The null file icon marks that neither icon is made yet; both are made together.
        fileIcon_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
        directoryIcon_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    }
    // Any image other than Directory gets the file icon.
    return image == FtpListRows::Directory ? directoryIcon_ : fileIcon_;
}

void FtpListModel::replace(FtpListRows rows)
{
    beginResetModel();
    // Swapped, not moved: a string moved from a short one keeps its own
    // buffer, and the old rows' texts would stay allocated.
    std::swap(rows_, rows);
    // Edits are keyed by row number, which means nothing for the new rows, so they go with the old
    // ones.
    edits_.clear();
    endResetModel();
}

void FtpListModel::clear() { replace(FtpListRows()); }

void FtpListModel::append(std::string_view caption, std::string_view size, FtpListRows::Image image,
                          std::string_view serverName, bool link)
{
    // First and last are both the current count: one row, after all others. Rows only grow at the
    // end, so the row keys in edits_ stay right.
    beginInsertRows(QModelIndex(), rows_.count(), rows_.count());
    rows_.add(caption, size, image, serverName, link);
    endInsertRows();
}

QString FtpListModel::caption(int row) const
{
    const auto edit = edits_.constFind(row);
    // An operator's edit wins over the listed caption.
    return edit != edits_.constEnd() ? *edit : fromUtf8(rows_.caption(row));
}

// A valid parent is a row of this flat table, which has no children.
int FtpListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.count(); }

int FtpListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant FtpListModel::data(const QModelIndex& index, int role) const
{
    // Rows past the end get an empty value; column 2 is served below as an empty string.
    if (!index.isValid() || index.row() >= rows_.count()) return QVariant();
    const int row = index.row();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        if (index.column() == 0) return caption(row);
        if (index.column() == 1) return fromUtf8(rows_.size(row));
        return QString();
    case Qt::DecorationRole:
        if (index.column() != 0) return QVariant();
        return icon(rows_.image(row));
    case Qt::ToolTipRole:
        // A name too long for its column is read whole here.
        return index.column() == 0 ? caption(row) : QVariant();
    default:
        return QVariant();
    }
}

QVariant FtpListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    static const char* const titles[] = {"Имя", "Размер", "Описание"};
    // Sections outside 0 to 2 get no title.
    return section >= 0 && section < 3 ? QString::fromUtf8(titles[section]) : QVariant();
}

Qt::ItemFlags FtpListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    // Only the caption column can be edited.
    return index.column() == 0 ? flags | Qt::ItemIsEditable : flags;
}

bool FtpListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.column() != 0 || role != Qt::EditRole) return false;
    const QString text = value.toString();
    // Typing the same text back records no edit, so edited() stays false and no signal goes out,
    // yet the edit counts as accepted.
    if (text == caption(index.row())) return true;
    // A later edit of the same row replaces the earlier one.
    edits_.insert(index.row(), text);
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    emit captionEdited(index.row(), text);
    return true;
}
