// The "Станки" tab of the options: the machine list with every field of the
// machine chosen in it, add, copy, rename, delete, a check of its FTP log-on
// and its port, and export and import of the list. It edits a copy; the
// options dialog writes it on "Сохранить".
#pragma once

#include "core/machines.h"

#include <QWidget>

#include <array>
#include <vector>

class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QPlainTextEdit;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class SerialSide;

class MachinesTab : public QWidget {
public:
    MachinesTab(std::vector<kv::Machine> machines, const SerialSide& serial);

    // The list as edited, with the fields of the machine shown.
    std::vector<kv::Machine> machines();
    // The name a machine now has after the renames made here (the same
    // when none).
    std::string renamedTo(std::string name) const;
    // Shows the machine of that name, when the list has it.
    void choose(const std::string& name);
    bool changed();

    QListWidget* lstMachines;
    QPushButton* btnAdd;
    QPushButton* btnCopy;
    QPushButton* btnRename;
    QPushButton* btnDelete;
    QPushButton* btnCheck;
    QPushButton* btnExport;
    QPushButton* btnImport;

    QLineEdit* edtNote;
    QLineEdit* edtFtpAddress;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QLineEdit* edtFolder;
    QLineEdit* edtAdminUser;
    QLineEdit* edtAdminPassword;
    QLineEdit* edtAdminFolder;
    QSpinBox* spnCommandPort;
    QComboBox* cbxDevice;
    QComboBox* cbxRate;
    QComboBox* cbxDataBits;
    QComboBox* cbxParity;
    QComboBox* cbxStopBits;
    QComboBox* cbxFlow;
    QCheckBox* chkWait;
    QCheckBox* chkDrip;
    QSpinBox* spnLeader;
    QSpinBox* spnTrailer;
    QComboBox* cbxEndOfBlock;
    QSpinBox* spnIdle;
    QCheckBox* chkKeepLeader;
    // The DNC server's settings of the machine.
    QGroupBox* grpDnc;
    QLineEdit* edtDncReceiveDir;
    QPlainTextEdit* edtDncProgramDirs;
    QSpinBox* spnDncRequest;
    QSpinBox* spnDncDripRequest;
    QSpinBox* spnDncDelay;
    QLineEdit* edtDncNamePattern;
    // How the machine's programs are read and run, for their views,
    // facts and restarts.
    QCheckBox* chkProgramLathe;
    QDoubleSpinBox* spnLeastIncrement;
    QDoubleSpinBox* spnRapid;
    QDoubleSpinBox* spnToolChange;
    std::array<QLineEdit*, 3> edtTravel;  // "MIN:MAX" in mm, empty: none

    void btnAddClick();
    void btnCopyClick();
    void btnRenameClick();
    void btnDeleteClick();
    // Tries the FTP log-on and opens the port; says what works and what not.
    void btnCheckClick();
    void btnExportClick();
    void btnImportClick();

private:
    QWidget* buildFields();
    QWidget* buildDncGroup();
    QWidget* buildProgramGroup();
    // The list box shows the machines, `selected` chosen.
    void showList(int selected);
    // The chosen machine's fields shown, or stored back.
    void showFields();
    void storeFields();
    // A name asked for, checked against the list; nullopt when cancelled.
    std::optional<std::string> askName(const QString& caption, const QString& start, int renamed);
    kv::Machine* current();

    std::vector<kv::Machine> machines_;
    // Each rename made here, oldest first: (old name, new name).
    std::vector<std::pair<std::string, std::string>> renames_;
    const std::vector<kv::Machine> original_;
    const SerialSide& serial_;
    // The machine whose fields are shown, or -1.
    int shown_ = -1;
    QWidget* fields_;
};
