// A controller folder compared with a local one: each name with its state
// and sizes, filtered by state with counts; a differing part program opens
// side by side; the files ticked are loaded to the controller or removed
// there when "Синхронизировать" is clicked.
#pragma once

#include "ftp/ftpcompare.h"
#include "ftp/ftpsync.h"

#include "program/programfacts.h"

#include <QDialog>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class TfrmCompare : public QDialog {
public:
    // Reads the controller's copy of a file, or says why it could not.
    using ReadControllerCopy = std::function<std::optional<std::string>(const kv::ComparedName&, QString& error)>;

    enum Column { Name, State, LocalSize, RemoteSize, ColumnCount };

    TfrmCompare(kv::CompareResult result, const QString& localFolder, const QString& remoteFolder,
                ReadControllerCopy readControllerCopy, QWidget* parent);

    // How the machine's programs are read, for the views of programs.
    kv::program::MachineSettings programSettings;

    QLabel* lblFolders;
    QLabel* lblProblems;
    // Show the names of a state: differ, only on the PC, only on the
    // controller, the same.
    std::array<QCheckBox*, 5> chkShow;
    QTreeWidget* lswCompare;
    QLabel* lblChosen;
    QPushButton* btnShowDifference;
    QPushButton* btnPreview;  // the current row's program: the PC's copy, else the controller's
    QPushButton* btnMarkLoads;
    QPushButton* btnSync;
    QPushButton* btnClose;

    // What "Синхронизировать" chose, once the dialog was accepted.
    const std::vector<kv::SyncStep>& chosenSteps() const { return chosen_; }

    // The row of a path; null when there is none.
    QTreeWidgetItem* itemOf(const std::string& path) const;

    void btnShowDifferenceClick();
    void btnPreviewClick();
    void btnMarkLoadsClick();
    void btnSyncClick();

private:
    // The PC's copy of a name, bounded; nullopt after saying why it is not read.
    std::optional<std::string> readPcCopy(const kv::ComparedName& name);
    void applyFilters();
    void updateChosen();
    const kv::ComparedName* nameOf(const QTreeWidgetItem* item) const;

    kv::CompareResult result_;
    QString localFolder_;
    ReadControllerCopy readControllerCopy_;
    std::vector<kv::SyncStep> chosen_;
    // The comparison is whole: only then may anything be changed.
    bool whole_ = true;
};

// "одинаковые", "различаются", "только на ПК", "только на станке".
QString comparisonText(kv::Comparison state);
