/*
 * TFtpListView stacks a QTreeView for the report style and a QListView for the three icon styles,
 * both over one FtpListModel and one shared selection model, and setViewStyle() brings the right
 * one forward. buildViews() can run again to replace both views: when a large listing is cleared,
 * or replaced by one much shorter. The new views keep the old column widths, the style and the
 * focus. Row queries go to the model, and the views' double clicks, context menus, selection
 * changes and caption edits are passed on as this widget's signals.
 */
#include "app/ftplistview.h"

#include <QHeaderView>
#include <QFontMetrics>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>
#include <QItemSelectionModel>
#include <QListView>
#include <QTreeView>

TFtpListView::TFtpListView(QWidget* parent) : QStackedWidget(parent)
{
    buildViews();
    setMinimumWidth(320);
    connect(&model_, &FtpListModel::captionEdited, this, &TFtpListView::captionEdited);
    // A reset drops the selection without a word: it is said here.
    connect(&model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { selectedBeforeReset_ = selected() >= 0; });
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
        // False is sent only when something was selected, so a reset of an unselected list stays
        // silent.
        if (selectedBeforeReset_) emit itemSelected(false);
    });
}

void TFtpListView::buildViews()
{
    auto* report = new QTreeView(this);
    auto* icons = new QListView(this);
    report->setModel(&model_);
    report->setRootIsDecorated(false);
    report->setItemsExpandable(false);
    report->setUniformRowHeights(true);
    report->setAllColumnsShowFocus(true);
    report->setSelectionBehavior(QAbstractItemView::SelectRows);
    // On a rebuild the widths come from the old report; at first the name column gets 150 and the
    // others 100.
    for (int column = 0; column < 3; ++column)
        report->setColumnWidth(column, report_ ? report_->columnWidth(column) : column == 0 ? 150 : 100);

    icons->setModel(&model_);
    icons->setModelColumn(0);
    // Sharing the report's selection model is what makes one selection serve every style.
    icons->setSelectionModel(report->selectionModel());
    configure(report);
    configure(icons);
    // Only the shared selection model is watched, so clicks in either view reach this signal.
    connect(report->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selectedRange, const QItemSelection&) {
                emit itemSelected(!selectedRange.isEmpty());
            });

    // Read before the old views go, since focus is asked of them.
    const bool hadFocus = report_ && (report_->hasFocus() || icons_->hasFocus());
    for (QAbstractItemView* old : {static_cast<QAbstractItemView*>(report_), static_cast<QAbstractItemView*>(icons_)}) {
        if (!old) continue;
        removeWidget(old);
        // Later: the old view may be the one whose signal runs now.
        old->deleteLater();
    }
    report_ = report;
    icons_ = icons;
    addWidget(report_);
    addWidget(icons_);
    // Applies the icon settings to the new list view and makes the right view current again.
    setViewStyle(style_);
    // currentWidget() is now the view setViewStyle() chose.
    if (hadFocus) currentWidget()->setFocus();
}

void TFtpListView::configure(QAbstractItemView* view)
{
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    // Editing starts by the edit key or a click on an item already selected; flags() limits it to
    // the caption.
    view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QAbstractItemView::doubleClicked, this, [this] { emit itemDoubleClicked(); });
    connect(view, &QWidget::customContextMenuRequested, this,
            [this, view](const QPoint& pos) { emit contextMenuRequested(view->viewport()->mapToGlobal(pos)); });
}

void TFtpListView::setViewStyle(ViewStyle style)
{
    style_ = style;
    // The list view keeps its last settings while hidden; they are set again when an icon style is
    // chosen.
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
    // Covers vsList: items run top to bottom and wrap into further columns.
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

void TFtpListView::clear()
{
    // The count is taken first, since clear() empties the model.
    const bool large = model_.rowCount() > ViewsRenewedAbove;
    model_.clear();
    if (large) buildViews();
}

void TFtpListView::setRows(FtpListRows rows)
{
    // Rebuilds only after a listing above 10000 rows: 30000 rows followed by 12000 rebuild (12000
    // < 15000), followed by 20000 do not.
    const bool muchShorter = model_.rowCount() > ViewsRenewedAbove && rows.count() < model_.rowCount() / 2;
    model_.replace(std::move(rows));
    if (muchShorter) buildViews();
    // Runs after the replace so it measures the new captions.
    fitNameColumn();
}

void TFtpListView::fitNameColumn()
{
    // The names' column is as wide as its names (the first screens of a long
    // listing), from its usual 150 up to some 48 characters; the rest of a
    // name too long for that shows in its tool tip. Only the longest names
    // are measured: the widest is among them.
    constexpr int ScannedRows = 2000;
    constexpr std::size_t MeasuredNames = 16;
    // At most the first 2000 rows are scanned.
    const int rows = std::min(model_.rowCount(), ScannedRows);
    std::vector<std::pair<int, int>> lengths;  // (characters, row)
    lengths.reserve(static_cast<std::size_t>(rows));
    // Lengths are QString characters of the shown caption, edits included.
    for (int row = 0; row < rows; ++row) lengths.emplace_back(static_cast<int>(model_.caption(row).size()), row);
    const auto longest = lengths.begin() + static_cast<std::ptrdiff_t>(std::min(MeasuredNames, lengths.size()));
    // With greater<>, the 16 longest come first; a list of fewer rows is sorted whole.
    std::partial_sort(lengths.begin(), longest, lengths.end(), std::greater<>());
    const QFontMetrics metrics = report_->fontMetrics();
    int widest = 0;
    for (auto it = lengths.begin(); it != longest; ++it)
        widest = std::max(widest, metrics.horizontalAdvance(model_.caption(it->second)));
    // The icon (16 pixels in report style) and the cell's padding.
    const int iconAndMargins = std::max(report_->iconSize().width(), 16) + 2 * metrics.height();
    // Kept between 150 pixels and 48 average characters: a widest name of 200 pixels plus 48 of
    // icon and margins gives 248, inside the range, so 248 is used.
    report_->setColumnWidth(0, std::clamp(widest + iconAndMargins, 150, 48 * metrics.averageCharWidth()));
}

void TFtpListView::addItem(const QString& caption, const QString& size, Image image, const QByteArray& serverName,
                           bool link)
{
    // Caption and size are stored as UTF-8; the server's name bytes are stored as they came.
    model_.append(caption.toUtf8().toStdString(), size.toUtf8().toStdString(), static_cast<FtpListRows::Image>(image),
                  serverName.toStdString(), link);
}

int TFtpListView::count() const { return model_.rowCount(); }

QString TFtpListView::caption(int row) const { return model_.caption(row); }

// Reads through data(), so it matches what the report shows in column 1.
QString TFtpListView::sizeText(int row) const { return model_.data(model_.index(row, 1)).toString(); }

// Column 2 is served by the model as an empty string.
QString TFtpListView::description(int row) const { return model_.data(model_.index(row, 2)).toString(); }

// The cast relies on both enums giving files 0 and directories 1.
TFtpListView::Image TFtpListView::image(int row) const { return static_cast<Image>(model_.rows().image(row)); }

bool TFtpListView::isLink(int row) const { return model_.rows().isLink(row); }

QByteArray TFtpListView::serverName(int row) const
{
    const std::string_view listed = model_.rows().serverName(row);
    const std::string_view listedCaption = model_.rows().caption(row);
    // An edited caption names what the operator typed, not the listed file.
    if (model_.caption(row) != QString::fromUtf8(listedCaption.data(), static_cast<qsizetype>(listedCaption.size())))
        return QByteArray();
    return QByteArray(listed.data(), static_cast<qsizetype>(listed.size()));
}

int TFtpListView::selected() const
{
    // The report selects whole rows, the other styles the name alone.
    const auto indexes = report_->selectionModel()->selectedIndexes();
    // Single selection: all indexes belong to one row, so the first one's row is the answer.
    return indexes.isEmpty() ? -1 : indexes.first().row();
}

void TFtpListView::select(int row)
{
    // Selects the whole row in the shared model, so every view shows the same row selected.
    report_->selectionModel()->select(model_.index(row, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
