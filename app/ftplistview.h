// The remote file list: one set of items shown in one of four styles, a
// report (three columns) or icons, small icons or a list, switched in place.
#pragma once

#include "app/ftplistmodel.h"

#include <QStackedWidget>

class QAbstractItemView;
class QListView;
class QTreeView;

class TFtpListView : public QStackedWidget {
    Q_OBJECT
public:
    enum ViewStyle { vsIcon = 0, vsSmallIcon = 1, vsList = 2, vsReport = 3 };
    enum Image { imgFile = 0, imgDirectory = 1 };

    explicit TFtpListView(QWidget* parent = nullptr);

    ViewStyle viewStyle() const { return style_; }
    void setViewStyle(ViewStyle style);

    // Empties the list and gives its memory back.
    void clear();
    // Shows a listing's rows, in one step.
    void setRows(FtpListRows rows);
    // `serverName`: the bytes the server listed the name as, where they are
    // not the caption's own; `link`: the server listed a symbolic link.
    void addItem(const QString& caption, const QString& size, Image image, const QByteArray& serverName = QByteArray(),
                 bool link = false);
    int count() const;
    QString caption(int row) const;
    QString sizeText(int row) const;
    QString description(int row) const;
    Image image(int row) const;
    bool isLink(int row) const;
    // The name as the server listed it, while the caption is unedited;
    // empty when the caption's own bytes are the name.
    QByteArray serverName(int row) const;

    // The selected row, or -1. One selection serves all four styles: a click
    // on an item in any of them selects its row.
    int selected() const;
    void select(int row);

    FtpListModel* model() { return &model_; }

signals:
    void itemDoubleClicked();
    // True when an item became selected, false when the selection went.
    void itemSelected(bool selected);
    void captionEdited(int row, const QString& caption);
    void contextMenuRequested(const QPoint& globalPos);

private:
    // A view keeps room for every row it ever laid out: when a listing
    // longer than this is cleared, or followed by one much shorter, new
    // views give that memory back.
    static constexpr int ViewsRenewedAbove = 10000;

    // Makes the views, in place of any there were.
    void buildViews();
    void configure(QAbstractItemView* view);

    FtpListModel model_;
    // Widens the names' column to the names shown.
    void fitNameColumn();
    QTreeView* report_ = nullptr;
    QListView* icons_ = nullptr;
    ViewStyle style_ = vsReport;
    bool selectedBeforeReset_ = false;
};
