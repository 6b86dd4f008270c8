// Two versions of a part program side by side, the PC's and the
// controller's, with the lines that differ marked; a binary file says so.
#pragma once

#include "core/textcompare.h"
#include "program/programfacts.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTableView;

class ProgramCompareModel : public QAbstractTableModel {
public:
    enum Column { LeftNumber, LeftText, RightNumber, RightText, ColumnCount };

    ProgramCompareModel(kv::ProgramText left, kv::ProgramText right);
    const std::vector<kv::LinePair>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    kv::ProgramText left_, right_;
    std::vector<kv::LinePair> rows_;
};

class TfrmProgramCompare : public QDialog {
public:
    // `leftBytes` on the PC, `rightBytes` on the controller.
    TfrmProgramCompare(const QString& name, const std::string& leftBytes, const std::string& rightBytes, QWidget* parent,
                       const kv::program::MachineSettings& machine = {});

    QLabel* lblSummary;
    QTableView* grdLines = nullptr;  // none for a binary file
    QPushButton* btnNext = nullptr;
    QPushButton* btnPaths = nullptr;  // "Траектории"; none for a binary file
    QPushButton* btnClose;

    // Selects the next row that differs after the current one.
    void btnNextClick();
    // Both versions' toolpaths over each other (see TfrmPathCompare).
    void btnPathsClick();

private:
    ProgramCompareModel* model_ = nullptr;
    QString name_;
    std::string leftBytes_, rightBytes_;
    kv::program::MachineSettings machine_;
};
