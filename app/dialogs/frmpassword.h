// The administrator password dialog: one masked edit box and "Да".
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

class TfrmPassword : public QDialog {
    Q_OBJECT
public:
    explicit TfrmPassword(QWidget* owner);

    QLineEdit* edtPassword;
    QPushButton* btnOk;
};
