/*
 * Builds the password prompt: a labelled masked edit, whose text stays in edtPassword for the
 * caller to read, and a default "Да" button that accepts the dialog, so Enter accepts too.
 */
#include "app/dialogs/frmpassword.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TfrmPassword::TfrmPassword(QWidget* owner) : QDialog(owner)
{
    setWindowTitle("Пароль");
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    auto* layout = new QHBoxLayout(this);
    // The field says what it asks for; the first time, the password typed
    // here becomes the administrator's.
    auto* label = new QLabel("&Пароль:", this);
    edtPassword = new QLineEdit(this);
    label->setBuddy(edtPassword);
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPassword->setStyleSheet("lineedit-password-character: 42");  // "*"
    btnOk = new QPushButton("Да", this);
    btnOk->setDefault(true);
    layout->addWidget(label);
    layout->addWidget(edtPassword, 1);
    layout->addWidget(btnOk);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    resize(250, 43);
    // The frame is fixed at no less than 250 by 43 pixels; the resize above sets only the starting
    // size.
    setFixedSize(sizeHint().expandedTo(QSize(250, 43)));
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}
