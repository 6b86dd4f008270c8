/*
 * The model pairs two decoded program texts through kv::compareLines and shows each pair as one
 * table row: number and text for each side, coloured by the pair's kind. The dialog decodes both
 * byte strings; when either is binary it shows only their sizes. Otherwise it counts the kinds
 * into a summary and builds the table. "Следующее отличие" moves to the start of the next run of
 * differing rows, wrapping round, and "Траектории" turns the differing rows into 1-based line
 * lists for TfrmPathCompare.
 */
#include "app/dialogs/frmprogramcompare.h"

#include "app/dialogs/comparecolours.h"
#include "app/dialogs/frmpathcompare.h"
#include "app/uidialogs.h"

#include <QBrush>
#include <QColor>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

using Kind = kv::LinePair::Kind;

// Background by kind for a differing row; data() returns before asking for Same.
QColor rowColour(Kind kind)
{
    switch (kind) {
    case Kind::Changed: return compareColours::changedBackground();
    case Kind::OnlyLeft: return compareColours::onPcBackground();
    case Kind::OnlyRight: return compareColours::onMachineBackground();
    case Kind::Same: break;
    }
    return {};
}

}  // namespace

ProgramCompareModel::ProgramCompareModel(kv::ProgramText left, kv::ProgramText right)
    : left_(std::move(left)), right_(std::move(right)), rows_(kv::compareLines(left_.lines, right_.lines))
{
}

int ProgramCompareModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ProgramCompareModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ProgramCompareModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const kv::LinePair& row = rows_[static_cast<std::size_t>(index.row())];
    // Left columns read the pair's left index, right columns its right one; an index below 0 means
    // that side has no line in this row.
    const bool leftSide = index.column() == LeftNumber || index.column() == LeftText;
    const int line = leftSide ? row.left : row.right;
    if (role == Qt::BackgroundRole) {
        if (row.kind == Kind::Same) return {};
        // The side without the line is greyed, so the gap reads as one.
        return QBrush(line < 0 ? QColor(232, 232, 232) : rowColour(row.kind));
    }
    if (role == Qt::TextAlignmentRole && (index.column() == LeftNumber || index.column() == RightNumber))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    // On the side with no line, both number and text cells stay empty.
    if (role != Qt::DisplayRole || line < 0) return {};
    // Indexes count from 0, shown numbers from 1.
    if (index.column() == LeftNumber || index.column() == RightNumber) return line + 1;
    const std::vector<std::string>& lines = leftSide ? left_.lines : right_.lines;
    return QString::fromStdString(lines[static_cast<std::size_t>(line)]);
}

QVariant ProgramCompareModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // `section` indexes this array directly, so its order must match the Column enum: LeftNumber,
    // LeftText, RightNumber, RightText.
    static const char* const titles[ColumnCount] = {"№", "На ПК", "№", "На станке"};
    return QString(titles[section]);
}

TfrmProgramCompare::TfrmProgramCompare(const QString& name, const std::string& leftBytes, const std::string& rightBytes,
                                       QWidget* parent, const kv::program::MachineSettings& machine)
    : QDialog(parent), name_(name), leftBytes_(leftBytes), rightBytes_(rightBytes), machine_(machine)
{
    setWindowTitle(name + ": ПК и станок");
    resize(900, 560);
    auto* layout = new QVBoxLayout(this);
    lblSummary = new QLabel(this);
    lblSummary->setTextFormat(Qt::PlainText);
    lblSummary->setWordWrap(true);
    layout->addWidget(lblSummary);

    kv::ProgramText left = kv::programText(leftBytes);
    kv::ProgramText right = kv::programText(rightBytes);
    // With either side binary, grdLines, btnNext and btnPaths stay null and model_ is never made;
    // later steps test grdLines for this.
    if (left.binary || right.binary) {
        lblSummary->setText(QString("Файл двоичный: по строкам он не сравнивается. На ПК %1 байт, на станке %2 байт.")
                                .arg(leftBytes.size())
                                .arg(rightBytes.size()));
        layout->addStretch();
    } else {
        model_ = new ProgramCompareModel(std::move(left), std::move(right));
        // Parented to the dialog so it is deleted with it.
        model_->setParent(this);
        int changed = 0, onlyLeft = 0, onlyRight = 0;
        for (const kv::LinePair& row : model_->rows()) {
            changed += row.kind == Kind::Changed;
            onlyLeft += row.kind == Kind::OnlyLeft;
            onlyRight += row.kind == Kind::OnlyRight;
        }
        // No differing rows gives a note on line ends or encoding instead of three zero counts.
        lblSummary->setText(changed + onlyLeft + onlyRight == 0
                                ? QString("Строки одинаковые (файлы различаются концами строк или кодировкой).")
                                : QString("Изменено строк: %1 · только на ПК: %2 · только на станке: %3")
                                      .arg(changed)
                                      .arg(onlyLeft)
                                      .arg(onlyRight));
        grdLines = new QTableView(this);
        grdLines->setModel(model_);
        grdLines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // The current line is framed, never filled: its colour stays seen.
        grdLines->setSelectionMode(QAbstractItemView::NoSelection);
        grdLines->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grdLines->setWordWrap(false);
        grdLines->verticalHeader()->hide();
        grdLines->verticalHeader()->setDefaultSectionSize(grdLines->fontMetrics().height() + 4);
        QHeaderView* header = grdLines->horizontalHeader();
        header->setSectionResizeMode(ProgramCompareModel::LeftNumber, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(ProgramCompareModel::RightNumber, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(ProgramCompareModel::LeftText, QHeaderView::Stretch);
        header->setSectionResizeMode(ProgramCompareModel::RightText, QHeaderView::Stretch);
        layout->addWidget(grdLines, 1);
    }

    auto* buttons = new QHBoxLayout;
    // Both buttons use model_, so they exist only with the table.
    if (grdLines) {
        btnNext = new QPushButton("Следующее отличие", this);
        connect(btnNext, &QPushButton::clicked, this, &TfrmProgramCompare::btnNextClick);
        buttons->addWidget(btnNext);
        btnPaths = new QPushButton("Траектории", this);
        connect(btnPaths, &QPushButton::clicked, this, &TfrmProgramCompare::btnPathsClick);
        buttons->addWidget(btnPaths);
    }
    buttons->addStretch();
    btnClose = new QPushButton("Закрыть", this);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(btnClose);
    layout->addLayout(buttons);
    // The first difference is in view from the start.
    if (grdLines) btnNextClick();
}

void TfrmProgramCompare::btnPathsClick()
{
    // Each differing row adds every side it has, as a 1-based number: a Changed row at left 3,
    // right 4 adds 4 and 5; an OnlyLeft row at left 7 adds only 8 to leftChanged.
    std::vector<int> leftChanged, rightChanged;
    for (const kv::LinePair& row : model_->rows()) {
        if (row.kind == Kind::Same) continue;
        if (row.left >= 0) leftChanged.push_back(row.left + 1);
        if (row.right >= 0) rightChanged.push_back(row.right + 1);
    }
    // The path dialog gets the raw bytes and decodes them itself; it runs modally on the stack.
    TfrmPathCompare paths(this, name_, leftBytes_, rightBytes_, std::move(leftChanged), std::move(rightChanged), machine_);
    UiDialogs::exec(paths);
}

void TfrmProgramCompare::btnNextClick()
{
    const std::vector<kv::LinePair>& rows = model_->rows();
    const int current = grdLines->currentIndex().isValid() ? grdLines->currentIndex().row() : -1;
    const auto differs = [](const kv::LinePair& row) { return row.kind != Kind::Same; };
    // Past the run of differing rows the current one is in, then round again.
    std::size_t from = static_cast<std::size_t>(current + 1);
    // Example with rows Same, Diff, Diff, Same, Diff and current 1: current is in a run, so `from`
    // goes from 2 past row 2 to 3, and the search then finds row 4.
    const bool inRun = current >= 0 && differs(rows[static_cast<std::size_t>(current)]);
    while (inRun && from < rows.size() && differs(rows[from])) ++from;
    // min keeps the start in range when the current row is the last; the search then finds nothing
    // and wraps.
    auto next = std::find_if(rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size())), rows.end(), differs);
    // Wraps to the first differing row; with none at all the current cell stays.
    if (next == rows.end()) next = std::find_if(rows.begin(), rows.end(), differs);
    if (next == rows.end()) return;
    // The text column is made current so its frame lands on the line's text.
    const QModelIndex index = model_->index(static_cast<int>(next - rows.begin()), ProgramCompareModel::LeftText);
    grdLines->setCurrentIndex(index);
    grdLines->scrollTo(index, QAbstractItemView::PositionAtCenter);
}
