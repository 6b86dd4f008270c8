#include "app/dialogs/frmpreview.h"

#include "app/dialogs/programlines.h"

#include <QFont>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

TfrmPreview::TfrmPreview(QWidget* parent, const QString& title, std::string text, const kv::program::MachineSettings& machine)
    : QDialog(parent)
{
    setWindowTitle("Просмотр: " + title);
    kv::program::Toolpath path;
    const kv::program::Facts facts = kv::program::programFacts(text, machine, nullptr, &path);
    path.segments.shrink_to_fit();
    auto* layout = new QVBoxLayout(this);
    viewPath = new ToolpathView;
    layout->addLayout(toolpathViewBar(this, viewPath, cbxView, btnFit));
    auto* split = new QSplitter;
    lines_ = new ProgramLines(std::move(text), this);
    lstText = new QListView;
    lstText->setUniformItemSizes(true);
    lstText->setFont(QFont("Monospace"));
    lstText->setModel(lines_);
    lstText->setMinimumWidth(lstText->fontMetrics().horizontalAdvance(QString(44, 'W')));
    split->addWidget(viewPath);
    split->addWidget(lstText);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);
    QStringList factLines;
    for (const std::string& line : kv::program::factsText(facts)) factLines << QString::fromStdString(line);
    lblFacts = new QLabel(factLines.join('\n'));
    lblFacts->setTextFormat(Qt::PlainText);
    lblFacts->setWordWrap(true);
    lblFacts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lblFacts);
    resize(1000, 640);
    viewPath->setPath(std::move(path));
    connect(lstText->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { viewPath->setChosenLine(current.isValid() ? current.row() + 1 : 0); });
    viewPath->onSegmentClicked = [this](int line, std::size_t) { showBlockOfLine(line); };
}

void TfrmPreview::showBlockOfLine(int line)
{
    const QModelIndex row = lines_->index(line - 1);
    if (!row.isValid()) return;
    lstText->setCurrentIndex(row);
    lstText->scrollTo(row, QAbstractItemView::PositionAtCenter);
}
