// "Просмотр": a part program before it is loaded — its toolpath (see
// ToolpathView), its text beside it (a click on a block shows its segments,
// a click on a segment shows its block) and its facts.
#pragma once

#include "app/dialogs/toolpathview.h"
#include "program/programfacts.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QListView;
class QPushButton;
class ProgramLines;

class TfrmPreview : public QDialog {
public:
    TfrmPreview(QWidget* parent, const QString& title, std::string text, const kv::program::MachineSettings& machine = {});

    ToolpathView* viewPath;
    QComboBox* cbxView;
    QPushButton* btnFit;
    QListView* lstText;
    QLabel* lblFacts;

private:
    void showBlockOfLine(int line);

    ProgramLines* lines_;
};
