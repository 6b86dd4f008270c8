// "Траектории": two versions of a program's toolpath over each other, the
// PC's and the controller's each in its colour, the segments of the blocks
// that changed drawn thick, and the facts that differ listed below.
#pragma once

#include "app/dialogs/toolpathview.h"
#include "program/programfacts.h"

#include <QDialog>

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

class TfrmPathCompare : public QDialog {
public:
    // `leftChanged`, `rightChanged`: the lines (from 1) of each version that
    // differ from the other.
    TfrmPathCompare(QWidget* parent, const QString& name, const std::string& left, const std::string& right, std::vector<int> leftChanged,
                    std::vector<int> rightChanged, const kv::program::MachineSettings& machine = {});

    ToolpathView* viewPaths;
    QComboBox* cbxView;
    QPushButton* btnFit;
    QLabel* lblDifferences;
    QLabel* lblChosen;  // the block of the segment clicked

    static const QColor PcColour, MachineColour;

private:
    std::string left_, right_;
};
