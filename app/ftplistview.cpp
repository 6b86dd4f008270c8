#include "app/ftplistview.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListView>
#include <QStyle>
#include <QTreeView>

namespace {
constexpr int ImageRole = Qt::UserRole + 1;
constexpr int LinkRole = Qt::UserRole + 2;
constexpr int ServerNameRole = Qt::UserRole + 3;
constexpr int ListedCaptionRole = Qt::UserRole + 4;
}

TFtpListView::TFtpListView(QWidget* parent)
    : QStackedWidget(parent), report_(new QTreeView(this)), icons_(new QListView(this))
{
    model_.setHorizontalHeaderLabels({"Имя", "Размер", "Описание"});
    fileIcon_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    directoryIcon_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);

    report_->setModel(&model_);
    report_->setRootIsDecorated(false);
    report_->setItemsExpandable(false);
    report_->setUniformRowHeights(true);
    report_->setAllColumnsShowFocus(true);
    report_->setSelectionBehavior(QAbstractItemView::SelectRows);
    report_->setColumnWidth(0, 150);
    report_->setColumnWidth(1, 100);
    report_->setColumnWidth(2, 100);

    icons_->setModel(&model_);
    icons_->setModelColumn(0);
    icons_->setSelectionModel(report_->selectionModel());

    configure(report_);
    configure(icons_);
    addWidget(report_);
    addWidget(icons_);
    setMinimumWidth(320);

    connect(report_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selectedRange, const QItemSelection&) {
                emit itemSelected(!selectedRange.isEmpty());
            });
    connect(&model_, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
        if (item->column() == 0) emit captionEdited(item->row(), item->text());
    });
    setViewStyle(vsReport);
}

void TFtpListView::configure(QAbstractItemView* view)
{
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QAbstractItemView::doubleClicked, this, [this] { emit itemDoubleClicked(); });
    connect(view, &QWidget::customContextMenuRequested, this,
            [this, view](const QPoint& pos) { emit contextMenuRequested(view->viewport()->mapToGlobal(pos)); });
}

void TFtpListView::setViewStyle(ViewStyle style)
{
    style_ = style;
    if (style == vsReport) {
        setCurrentWidget(report_);
        return;
    }
    switch (style) {
    case vsIcon:
        icons_->setViewMode(QListView::IconMode);
        icons_->setIconSize(QSize(32, 32));
        icons_->setFlow(QListView::LeftToRight);
        icons_->setWrapping(true);
        break;
    case vsSmallIcon:
        icons_->setViewMode(QListView::ListMode);
        icons_->setIconSize(QSize(16, 16));
        icons_->setFlow(QListView::LeftToRight);
        icons_->setWrapping(true);
        break;
    default:
        icons_->setViewMode(QListView::ListMode);
        icons_->setIconSize(QSize(16, 16));
        icons_->setFlow(QListView::TopToBottom);
        icons_->setWrapping(true);
        break;
    }
    icons_->setResizeMode(QListView::Adjust);
    setCurrentWidget(icons_);
}

void TFtpListView::clear() { model_.removeRows(0, model_.rowCount()); }

void TFtpListView::addItem(const QString& caption, const QString& size, Image image, const QByteArray& serverName,
                           bool link)
{
    auto* name = new QStandardItem(image == imgDirectory ? directoryIcon_ : fileIcon_, caption);
    name->setData(image, ImageRole);
    if (link) name->setData(true, LinkRole);
    if (!serverName.isEmpty()) {
        name->setData(serverName, ServerNameRole);
        name->setData(caption, ListedCaptionRole);
    }
    auto* sizeItem = new QStandardItem(size);
    auto* descriptionItem = new QStandardItem(QString());
    sizeItem->setEditable(false);
    descriptionItem->setEditable(false);
    model_.appendRow({name, sizeItem, descriptionItem});
}

int TFtpListView::count() const { return model_.rowCount(); }

QString TFtpListView::caption(int row) const { return model_.item(row, 0)->text(); }
QString TFtpListView::sizeText(int row) const { return model_.item(row, 1)->text(); }
QString TFtpListView::description(int row) const { return model_.item(row, 2)->text(); }

TFtpListView::Image TFtpListView::image(int row) const
{
    return static_cast<Image>(model_.item(row, 0)->data(ImageRole).toInt());
}

bool TFtpListView::isLink(int row) const { return model_.item(row, 0)->data(LinkRole).toBool(); }

QByteArray TFtpListView::serverName(int row) const
{
    const QStandardItem* name = model_.item(row, 0);
    if (name->text() != name->data(ListedCaptionRole).toString()) return QByteArray();
    return name->data(ServerNameRole).toByteArray();
}

int TFtpListView::selected() const
{
    // The report selects whole rows, the other styles the name alone.
    const auto indexes = report_->selectionModel()->selectedIndexes();
    return indexes.isEmpty() ? -1 : indexes.first().row();
}

void TFtpListView::select(int row)
{
    report_->selectionModel()->select(model_.index(row, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
