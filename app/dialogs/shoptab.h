// The "Цех" tab of the options: the shop's server (a PostgreSQL connection)
// and "Проверить", which connects and says in words what works.
#pragma once

#include "core/machines.h"
#include "shop/shopconnection.h"

#include <string>
#include <vector>

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class ShopTab : public QWidget {
public:
    // `own`: this PC's machines, which administrator mode may send to the
    // server; `pcName` signs what is sent.
    ShopTab(const kv::ShopConnection& stored, std::vector<kv::Machine> own, bool admin, std::string pcName,
            QWidget* parent = nullptr);

    QLineEdit* edtHost;
    QLineEdit* edtPort;
    QLineEdit* edtDatabase;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QComboBox* cbxSslMode;
    QPushButton* btnCheck;
    QLabel* lblCheck;
    QPushButton* btnSendMachines;
    QPushButton* btnSendEarlier;

    // The connection as the fields give it; empty fields: no server.
    kv::ShopConnection connection() const;
    bool changed() const;
    void btnCheckClick();
    void btnSendMachinesClick();
    void btnSendEarlierClick();

private:
    kv::ShopConnection stored_;
    std::vector<kv::Machine> own_;
    std::string pcName_;
};
