#include "app/dialogs/shoptab.h"

#include "app/busycursor.h"
#include "core/text.h"
#include "shop/shopserver.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const char* const SslModes[] = {"", "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

ShopTab::ShopTab(const kv::ShopConnection& stored, QWidget* parent) : QWidget(parent), stored_(stored)
{
    auto* form = new QFormLayout(this);
    form->addRow(new QLabel("Общий журнал и список станков всех ПК цеха на сервере PostgreSQL.\n"
                            "Пусто: сервера нет, журнал ведётся только на этом ПК."));
    const auto field = [&](const QString& label, const std::string& value) {
        auto* edit = new QLineEdit(text(value));
        form->addRow(label, edit);
        return edit;
    };
    edtHost = field("Сервер:", stored.host);
    edtPort = field("Порт:", stored.port);
    edtPort->setPlaceholderText("5432");
    edtDatabase = field("База:", stored.database);
    edtUser = field("Пользователь:", stored.user);
    edtPassword = field("Пароль:", stored.password);
    edtPassword->setEchoMode(QLineEdit::Password);
    cbxSslMode = new QComboBox;
    for (const char* mode : SslModes) cbxSslMode->addItem(*mode ? mode : "по умолчанию (prefer)", QString(mode));
    cbxSslMode->setCurrentIndex(std::max(0, cbxSslMode->findData(text(stored.sslMode))));
    form->addRow("TLS (sslmode):", cbxSslMode);
    btnCheck = new QPushButton("Проверить");
    lblCheck = new QLabel;
    lblCheck->setTextFormat(Qt::PlainText);
    lblCheck->setWordWrap(true);
    form->addRow(btnCheck);
    form->addRow(lblCheck);
    connect(btnCheck, &QPushButton::clicked, this, &ShopTab::btnCheckClick);
}

kv::ShopConnection ShopTab::connection() const
{
    kv::ShopConnection connection;
    connection.host = edtHost->text().trimmed().toStdString();
    connection.port = edtPort->text().trimmed().toStdString();
    connection.database = edtDatabase->text().trimmed().toStdString();
    connection.user = edtUser->text().trimmed().toStdString();
    connection.password = edtPassword->text().toStdString();
    connection.sslMode = cbxSslMode->currentData().toString().toStdString();
    return connection;
}

bool ShopTab::changed() const { return connection().values() != stored_.values(); }

void ShopTab::btnCheckClick()
{
    const kv::ShopConnection wanted = connection();
    if (wanted.empty()) {
        lblCheck->setText("Сервер не задан: журнал ведётся только на этом ПК.");
        return;
    }
    TBusyCursor busy;
    kv::ShopServer server(wanted);
    lblCheck->setText(server.open() ? "Сервер цеха отвечает, база готова: " + text(kv::visibleText(wanted.shown())) + "."
                                    : text(kv::visibleText(server.error())) + ".");
}
