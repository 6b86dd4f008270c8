// The "Цех" tab of the options: the shop's server (a PostgreSQL connection)
// and "Проверить", which connects and says in words what works.
#pragma once

#include "shop/shopconnection.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class ShopTab : public QWidget {
public:
    explicit ShopTab(const kv::ShopConnection& stored, QWidget* parent = nullptr);

    QLineEdit* edtHost;
    QLineEdit* edtPort;
    QLineEdit* edtDatabase;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QComboBox* cbxSslMode;
    QPushButton* btnCheck;
    QLabel* lblCheck;

    // The connection as the fields give it; empty fields: no server.
    kv::ShopConnection connection() const;
    bool changed() const;
    void btnCheckClick();

private:
    kv::ShopConnection stored_;
};
