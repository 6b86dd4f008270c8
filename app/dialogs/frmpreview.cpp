/*
 * Builds the preview: the program's facts and toolpath come from one pass over text->another(),
 * then the text itself goes to ProgramLines, which the text view shows. The view and the text are
 * linked both ways by callbacks: a chosen row picks its line on the path, and a clicked segment
 * moves the text to its block.
 */
#include "app/dialogs/frmpreview.h"

#include "app/dialogs/programlines.h"
#include "app/dialogs/programtextview.h"

#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

TfrmPreview::TfrmPreview(QWidget* parent, const QString& title, std::string text, const kv::program::MachineSettings& machine)
    : TfrmPreview(parent, title, std::make_unique<kv::program::TextInMemory>(std::move(text)), machine)
{
}

TfrmPreview::TfrmPreview(QWidget* parent, const QString& title, std::unique_ptr<kv::program::ProgramText> text,
                         const kv::program::MachineSettings& machine)
    : QDialog(parent)
{
    setWindowTitle("Просмотр: " + title);
    kv::program::Toolpath path;
    // The path is filled through the last argument; `text` is moved into ProgramLines only below,
    // so it must still be held here.
    const kv::program::Facts facts = kv::program::programFacts(text->another(), machine, nullptr, &path);
    // The view keeps the path for the dialog's life, so spare capacity left from filling it is
    // given back.
    path.segments.shrink_to_fit();
    auto* layout = new QVBoxLayout(this);
    viewPath = new ToolpathView;
    layout->addLayout(toolpathViewBar(this, viewPath, cbxView, btnFit));
    auto* split = new QSplitter;
    lines_ = std::make_unique<ProgramLines>(std::move(text));
    txtProgram = new ProgramTextView(*lines_);
    // Wide enough for 44 digits in the text's own font.
    txtProgram->setMinimumWidth(txtProgram->fontMetrics().horizontalAdvance(QString(44, '0')));
    split->addWidget(viewPath);
    split->addWidget(txtProgram);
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
    txtProgram->onCurrentRowChanged = [this](int row) { viewPath->setChosenLine(row + 1); };
    viewPath->onSegmentClicked = [this](int line, std::size_t) { showBlockOfLine(line); };
}

void TfrmPreview::showBlockOfLine(int line) { txtProgram->setCurrentRow(line - 1); }

// The text's view goes before the lines it shows.
TfrmPreview::~TfrmPreview() { delete txtProgram; }
