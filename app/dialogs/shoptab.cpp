/*
 * Builds the form for the shop server's connection and handles its three buttons. connection()
 * lays the edited fields over the stored connection, and changed compares the result with what was
 * stored. Each button handler reads connection() or opens the local journal, does its one job and
 * writes the outcome as plain text into lblCheck. So success, empty settings and errors all end in
 * that one label.
 */
#include "app/dialogs/shoptab.h"

#include "core/journal.h"

#include "app/busycursor.h"
#include "core/text.h"
#include "shop/shopmachines.h"
#include "shop/shopserver.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The first, empty mode leaves sslMode unset; the box shows it as the default entry.
const char* const SslModes[] = {"", "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

ShopTab::ShopTab(const kv::ShopConnection& stored, std::vector<kv::Machine> own, bool admin, std::string pcName, QWidget* parent)
    : QWidget(parent), stored_(stored), own_(std::move(own)), pcName_(std::move(pcName))
{
    auto* form = new QFormLayout(this);
    form->addRow(new QLabel("Общий журнал и список станков всех ПК цеха на сервере PostgreSQL.\n"
                            "Пусто: сервера нет, журнал ведётся только на этом ПК."));
    // Adds a labelled line edit that holds the stored value, and returns it so it can be kept in a
    // member.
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
    edtPassword->setStyleSheet("lineedit-password-character: 42");  // "*", as the other passwords
    cbxSslMode = new QComboBox;
    // Each item's data is the mode string itself, which connection() reads back. Only the empty
    // item gets a different visible text.
    for (const char* mode : SslModes) cbxSslMode->addItem(*mode ? mode : "по умолчанию (prefer)", QString(mode));
    // A stored mode that is not in the list makes findData return -1, so the box falls back to the
    // first, empty item.
    cbxSslMode->setCurrentIndex(std::max(0, cbxSslMode->findData(text(stored.sslMode))));
    form->addRow("TLS (sslmode):", cbxSslMode);
    btnCheck = new QPushButton("Проверить");
    lblCheck = new QLabel;
    // Plain text, so server error messages are never read as rich text.
    lblCheck->setTextFormat(Qt::PlainText);
    lblCheck->setWordWrap(true);
    form->addRow(btnCheck);
    form->addRow(lblCheck);
    // The shop's machine list is written in administrator mode only.
    btnSendMachines = new QPushButton("Отправить на сервер станки этого ПК, которых там нет");
    // Besides needing admin, the button stays off when this PC has no machines to send.
    btnSendMachines->setEnabled(admin && !own_.empty());
    if (!admin) btnSendMachines->setToolTip("Список станков цеха меняется только в режиме администратора");
    form->addRow(btnSendMachines);
    // Entries written before a server was set stay on this PC unless asked.
    btnSendEarlier = new QPushButton("Отправить прежние записи");
    btnSendEarlier->setToolTip("Записи журнала этого ПК, сделанные до того, как был задан сервер цеха, уйдут на сервер "
                               "(что там уже есть, не повторится)");
    form->addRow(btnSendEarlier);
    connect(btnSendEarlier, &QPushButton::clicked, this, &ShopTab::btnSendEarlierClick);
    connect(btnCheck, &QPushButton::clicked, this, &ShopTab::btnCheckClick);
    connect(btnSendMachines, &QPushButton::clicked, this, &ShopTab::btnSendMachinesClick);
}

kv::ShopConnection ShopTab::connection() const
{
    // What the tab does not show (channel binding, the shop's CA) stays.
    kv::ShopConnection connection = stored_;
    // Every field is trimmed except the password, where spaces may be part of it.
    connection.host = edtHost->text().trimmed().toStdString();
    connection.port = edtPort->text().trimmed().toStdString();
    connection.database = edtDatabase->text().trimmed().toStdString();
    connection.user = edtUser->text().trimmed().toStdString();
    // The password is taken as typed.
    connection.password = edtPassword->text().toStdString();
    connection.sslMode = cbxSslMode->currentData().toString().toStdString();
    return connection;
}

// The tab counts as changed when values() of the connection built from the fields differs from
// values() of the stored one.
bool ShopTab::changed() const { return connection().values() != stored_.values(); }

void ShopTab::btnSendMachinesClick()
{
    // The handler uses the fields as they are now, not the stored settings, so a server can be
    // tried before it is saved.
    const kv::ShopConnection wanted = connection();
    if (wanted.empty()) {
        lblCheck->setText("Сервер не задан.");
        return;
    }
    TBusyCursor busy;
    kv::ShopServer server(wanted);
    std::optional<std::vector<kv::Machine>> shop;
    // shop stays empty when open fails or machines() returns nothing; both cases report
    // server.error().
    if (server.open()) shop = server.machines();
    if (!shop) {
        lblCheck->setText(text(kv::visibleText(server.error())) + ".");
        return;
    }
    // Only what notInShop leaves of own_, set against the server's list, is sent. An empty result
    // stops here without writing anything.
    const std::vector<kv::Machine> fresh = kv::notInShop(own_, *shop);
    if (fresh.empty()) {
        lblCheck->setText("Все станки этого ПК уже есть на сервере цеха.");
        return;
    }
    // The sender is given as pcName_ with the second field left empty. The label shows either the
    // count sent or the server's error.
    lblCheck->setText(server.sendMachines({pcName_, {}}, fresh)
                          ? QString("Отправлено на сервер цеха станков: %1.").arg(fresh.size())
                          : text(kv::visibleText(server.error())) + ".");
}

void ShopTab::btnSendEarlierClick()
{
    kv::Journal journal(kv::Journal::defaultPath());
    // -1 marks a journal that did not open, which keeps it apart from a real count of zero.
    const std::int64_t queued = journal.ok() ? journal.queueAllForShop() : -1;
    lblCheck->setText(queued < 0 ? "Журнал этого ПК не открывается: " + text(kv::visibleText(journal.notice())) + "."
                                 : QString("Записей поставлено в очередь на сервер цеха: %1; они уйдут со следующей отправкой.")
                                       .arg(queued));
}

void ShopTab::btnCheckClick()
{
    const kv::ShopConnection wanted = connection();
    if (wanted.empty()) {
        lblCheck->setText("Сервер не задан: журнал ведётся только на этом ПК.");
        return;
    }
    TBusyCursor busy;
    kv::ShopServer server(wanted);
    // Success here means only that open() returned true. The shown connection passes through
    // visibleText, as the errors do.
    lblCheck->setText(server.open() ? "Сервер цеха отвечает, база готова: " + text(kv::visibleText(wanted.shown())) + "."
                                    : text(kv::visibleText(server.error())) + ".");
}
