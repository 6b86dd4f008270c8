// The rows of the remote file list and the model the list's views share.
//
// A listing may hold hundreds of thousands of entries, so a row keeps little:
// its texts live in one buffer shared by all rows (UTF-8 bytes, made into
// the text a view shows only when the view asks), beside a few numbers.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FtpListRows {
public:
    enum Image : std::uint8_t { File = 0, Directory = 1 };

    // `serverName`: the bytes the server listed the name as, where they are
    // not the caption's own; `link`: the server listed a symbolic link.
    void add(std::string_view caption, std::string_view size, Image image, std::string_view serverName = {},
             bool link = false);
    // Room for about `rows` rows with `textBytes` of text, ahead of adding
    // them; fit() gives back what was not used.
    void reserve(std::size_t rows, std::size_t textBytes);
    void fit();
    int count() const { return static_cast<int>(rows_.size()); }
    std::string_view caption(int row) const { return text(rows_[row].caption); }
    std::string_view size(int row) const { return text(rows_[row].size); }
    std::string_view serverName(int row) const { return text(rows_[row].serverName); }
    Image image(int row) const { return static_cast<Image>(rows_[row].image); }
    bool isLink(int row) const { return rows_[row].link; }

private:
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    struct Row {
        Span caption;
        Span size;
        Span serverName;
        std::uint8_t image;
        bool link;
    };
    Span keep(std::string_view bytes);
    std::string_view text(Span span) const { return std::string_view(texts_).substr(span.offset, span.length); }

    std::vector<Row> rows_;
    std::string texts_;
};

// Three columns, "Имя", "Размер" and "Описание"; the caption is editable.
class FtpListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit FtpListModel(QObject* parent = nullptr);

    // Shows `rows` in place of what was shown, in one step.
    void replace(FtpListRows rows);
    // Shows nothing and gives the rows' memory back.
    void clear();
    void append(std::string_view caption, std::string_view size, FtpListRows::Image image,
                std::string_view serverName = {}, bool link = false);

    const FtpListRows& rows() const { return rows_; }
    QString caption(int row) const;
    // True once the operator edited the caption.
    bool edited(int row) const { return edits_.contains(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    void captionEdited(int row, const QString& caption);

private:
    FtpListRows rows_;
    // Captions the operator changed, by row.
    QHash<int, QString> edits_;
    const QIcon& icon(FtpListRows::Image image) const;

    mutable QIcon fileIcon_;
    mutable QIcon directoryIcon_;
};
