// "Просмотр": a part program before it is loaded — its toolpath (see
// ToolpathView), its text beside it (a click on a block shows its segments,
// a click on a segment shows its block) and its facts.
#pragma once

#include "app/dialogs/toolpathview.h"
#include "program/programfacts.h"
#include "program/programtext.h"

#include <QDialog>

#include <memory>

class QComboBox;
class QLabel;
class QPushButton;
class ProgramLines;
class ProgramTextView;

class TfrmPreview : public QDialog {
public:
    // A program in memory.
    TfrmPreview(QWidget* parent, const QString& title, std::string text, const kv::program::MachineSettings& machine = {});
    // A program read from its text as it is needed (a file stays where it
    // is: the view keeps only where its lines begin and its toolpath).
    TfrmPreview(QWidget* parent, const QString& title, std::unique_ptr<kv::program::ProgramText> text,
                const kv::program::MachineSettings& machine = {});
    ~TfrmPreview() override;

    ToolpathView* viewPath;
    QComboBox* cbxView;
    QPushButton* btnFit;
    ProgramTextView* txtProgram;
    QLabel* lblFacts;

private:
    void showBlockOfLine(int line);

    std::unique_ptr<ProgramLines> lines_;
};
