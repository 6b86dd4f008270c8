// The options dialog: log-on data and folders of both access levels, the
// administrator password and the start-in-administrator-mode option.
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class MachinesTab;
class ShopTab;
class SerialSide;
class WindowShell;

namespace kv {
class TSerialPort;
}

class TfrmOption : public QDialog {
    Q_OBJECT
public:
    // `machineInUse`: the machine chosen in the window, whose line is edited
    // on the "Станки" tab; the RS232 tab and the line's shop-floor options
    // then stay as the settings file has them.
    TfrmOption(QWidget* owner, WindowShell& shell, SerialSide& serial, const QString& machineInUse = QString());

    QTabWidget* pgcOption;
    QWidget* tabUser;
    QWidget* tabAdmin;
    QWidget* tabFtp;
    QLineEdit* edtNameUser;
    QLineEdit* edtPasswordUser;
    QLineEdit* edtCatalogUP;
    QPushButton* btnSetPassword;
    QCheckBox* chkStartAdmin;
    QLineEdit* edtNameAdmin;
    QLineEdit* edtPasswordAdmin;
    QLineEdit* edtCatlogHome;
    QCheckBox* CheckBox1;
    // Loads up to this size are read back to confirm them when the server
    // gives no digest (0: the size only).
    QSpinBox* spnReadBack;
    // Where the machines' backups go, and "…" to choose it.
    QLineEdit* edtBackupRoot;
    QPushButton* btnBackupRoot;
    QGroupBox* GroupBox1;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QWidget* tabCom;
    QComboBox* CBPort;
    QComboBox* CBParity;
    QComboBox* CBData;
    QComboBox* CBBaud;
    QComboBox* CBFlow;
    QComboBox* CBStop;
    // The shop-floor options of RS232 sends and receptions.
    QWidget* tabMachine;
    QCheckBox* chkWaitForMachine;
    QCheckBox* chkDripFeed;
    QSpinBox* spnLeader;
    QSpinBox* spnTrailer;
    QComboBox* cbxEndOfBlock;
    QSpinBox* spnReceiveLimit = nullptr;
    QSpinBox* spnReceiveIdle;
    QCheckBox* chkKeepLeader;
    QSpinBox* spnJournalLimit;
    MachinesTab* tabMachines;
    ShopTab* tabShop;
    QPushButton* btnOk;
    QPushButton* btnCancel;

    // The value written as Admin/Password on "Сохранить".
    std::string PasswordDigest;

    void FormCreate();
    void btnSetPasswordClick();
    void btnOkClick();
    void ShowPortSettings(const kv::TSerialPort& port);
    void ApplyPortSettings(kv::TSerialPort& port);
    // The machine list was changed and saved.
    bool machinesChanged() const { return machinesSaved_; }
    // The name a machine has now after renames on the "Станки" tab.
    std::string machineNowNamed(const std::string& name) const;
    // The shop's server was changed and saved.
    bool shopChanged() const { return shopSaved_; }

private:
    WindowShell& shell_;
    SerialSide& serial_;
    QString machineInUse_;
    bool machinesSaved_ = false;
    bool shopSaved_ = false;
};
