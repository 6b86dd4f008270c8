// The FTP session, the remote listing and its navigation.
#include "app/ftp/ftpside.h"

#include "app/bindbutton.h"
#include "app/busycursor.h"
#include "app/ftplistview.h"
#include "app/uidialogs.h"
#include "core/startupsettings.h"

#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

// "4b56" gives "KV"; anything else in the text ends it.
std::string bytesOfHex(std::string_view hex)
{
    // Maps a hex digit of either case to 0–15 and any other character to -1, which stops the loop.
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string bytes;
    // Only whole pairs are read: "4b5" gives one byte and the odd digit is dropped, while "4bzz"
    // stops at the first bad pair.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) break;
        // Each pair becomes one byte, high digit times 16 plus low; "ff" gives 255 as a char.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

FtpSide::FtpSide(WindowShell& shell) : shell_(shell)
{
    // The actions are created here, so OnUpload and OnPreviewRemote exist before the window's
    // layout and menus add them.
    OnUp = shell_.newAction(QString(), [this] { OnUpExecute(); });
    OnUpload = shell_.newAction("Сохранить", [this] { OnUploadExecute(); });
    OnPreviewRemote = shell_.newAction("Просмотр файла станка…", [this] { OnPreviewRemoteExecute(); });
    // OnWait runs while a request blocks, so the shell keeps handling its transfer events (such as
    // Stop) during that time.
    CFTP.OnWait = [this] { shell_.processTransferEvents(); };
    CFTP.OnPutProgress = [this](std::int64_t done) { CFTPPutProgress(done); };
    CFTP.OnGetProgress = [this](std::int64_t done) { CFTPGetProgress(done); };
    keepAlive_ = new QTimer(this);
    // The keep-alive is skipped while a request is running or when there is no session; the NOOP
    // goes through ftpWait, so a dropped connection found here is noticed as lost.
    connect(keepAlive_, &QTimer::timeout, this, [this] {
        if (waiting_ > 0 || !Connected) return;
        shell_.guarded([this] { ftpWait([this] { return CFTP.KeepAlive(); }, true); });
    });
}

void FtpSide::addPathBar(QToolBar* toolBar)
{
    toolBar->addWidget(new QLabel("Путь:", toolBar));
    toolBar->addSeparator();
    cbxCurrentDir = new QComboBox(toolBar);
    cbxCurrentDir->setEditable(true);
    cbxCurrentDir->setInsertPolicy(QComboBox::NoInsert);
    cbxCurrentDir->setMinimumWidth(334);
    // The folders seen before are offered in a list below; Enter goes to
    // what was typed, a suggestion only when it is chosen.
    if (QCompleter* completer = cbxCurrentDir->completer()) completer->setCompletionMode(QCompleter::PopupCompletion);
    cbxCurrentDir->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    toolBar->addWidget(cbxCurrentDir);
    toolBar->addSeparator();
    // Blank icons of the right size until loadIcons() gives the real ones.
    QPixmap blank(toolBar->iconSize());
    blank.fill(Qt::transparent);
    const QIcon placeholder(blank);
    // Both the Go button and Enter in the path box call btnGoClick, which logs on first when there
    // is no session.
    btnGo = new QToolButton(toolBar);
    btnGo->setIcon(placeholder);
    toolBar->addWidget(btnGo);
    toolBar->addSeparator();
    btnUp = new QToolButton(toolBar);
    btnUp->setIcon(placeholder);
    bindButton(btnUp, OnUp);
    toolBar->addWidget(btnUp);

    connect(btnGo, &QToolButton::clicked, this, [this] { shell_.guarded([this] { btnGoClick(); }); });
    // Each edit of the path text copies it into currentDir_, so the typed folder is the one that
    // Go lists.
    connect(cbxCurrentDir, &QComboBox::editTextChanged, this, [this] { cbxCurrentDirChange(); });
    connect(cbxCurrentDir->lineEdit(), &QLineEdit::returnPressed, this, [this] { shell_.guarded([this] { btnGoClick(); }); });
}

void FtpSide::addTabControls(QWidget* tab, QVBoxLayout* layout)
{
    layout->addWidget(new QLabel("IP адрес  CNC", tab));
    cbxIPList = new QComboBox(tab);
    cbxIPList->setEditable(true);
    cbxIPList->setInsertPolicy(QComboBox::NoInsert);
    layout->addWidget(cbxIPList);
    btnConnect = new QPushButton("Подключить", tab);
    layout->addWidget(btnConnect);

    connect(cbxIPList, &QComboBox::editTextChanged, this, [this] { cbxIPListChange(); });
    connect(btnConnect, &QPushButton::clicked, this, [this] { shell_.guarded([this] { btnConnectClick(); }); });
}

void FtpSide::loadIcons(QStyle* style)
{
    OnUp->setIcon(style->standardIcon(QStyle::SP_FileDialogToParent));
    // btnUp takes OnUp's icon so the button and the action look alike; this needs addPathBar() to
    // have run, since btnUp is created there.
    btnUp->setIcon(OnUp->icon());
    btnGo->setIcon(style->standardIcon(QStyle::SP_ArrowForward));
}

void FtpSide::readSettings(const kv::TIniFile& ini)
{
    {
        // Signals are blocked so that refilling the box does not fire cbxIPListChange on each
        // item; Hostname is set once at the end, below.
        const QSignalBlocker quiet(cbxIPList);
        cbxIPList->clear();
        // No more addresses than the section holds, whatever Count says.
        const int count = std::min(kv::strictInteger(ini.ReadString("IPList", "Count", "0")), ini.KeyCount("IPList"));
        for (int i = 0; i < count; ++i)
            cbxIPList->addItem(QString::fromStdString(ini.ReadString("IPList", "IP" + std::to_string(i), "")));
        // No selection until Current says which: a malformed Current
        // leaves the box empty.
        cbxIPList->setCurrentIndex(-1);
        cbxIPList->setEditText(QString());
        const int current = kv::strictInteger(ini.ReadString("IPList", "Current", "0"));
        // An index outside 0..count-1 leaves no selection; with three addresses, Current=3 gives
        // an empty box.
        cbxIPList->setCurrentIndex(current >= 0 && current < count ? current : -1);
        if (cbxIPList->currentIndex() < 0) cbxIPList->setEditText(QString());
    }
    // The host is whatever the box now shows, which may be empty.
    CFTP.Hostname = cbxIPList->currentText().toStdString();

    AdminUser = QString::fromStdString(ini.ReadString("Admin", "RemoteUser", kv::defaults::AdminUser));
    AdminPassword = QString::fromStdString(ini.ReadString("Admin", "RemotePassword", ""));
    AdminRemoteDir = QString::fromStdString(ini.ReadString("Admin", "RemoteDir", kv::defaults::AdminRemoteDir));
    FtpUser = QString::fromStdString(ini.ReadString("FTP", "User", kv::defaults::FtpUser));
    FtpPassword = QString::fromStdString(ini.ReadString("FTP", "Password", ""));
    FtpRemoteDir = QString::fromStdString(ini.ReadString("FTP", "RemoteDir", kv::defaults::FtpRemoteDir));
    readVerifySettings(ini);
    // With no stored folder, the session starts in the operator's remote folder.
    SetCurrentDir(QString::fromStdString(ini.ReadString("Dir", "Current", FtpRemoteDir.toStdString())));
}

void FtpSide::readVerifySettings(const kv::TIniFile& ini)
{
    // Every load is confirmed: by the server's digest, else read back up to
    // the limit, else by its size.
    CFTP.VerifyLoads = kv::TFtpClient::Verify::Best;
    const int limitMb = ini.ReadInteger(VerifySection, ReadBackKey, DefaultReadBackMb);
    // A limit outside 0..4096 MiB falls back to the default; the value is widened to 64 bits
    // before the multiply, so 4096 MiB gives 4294967296 bytes without overflowing int.
    CFTP.ReadBackLimit = static_cast<std::int64_t>(limitMb >= 0 && limitMb <= MaxReadBackMb ? limitMb : DefaultReadBackMb) * 1024 * 1024;
}

void FtpSide::useMachine(const kv::Machine* machine, const kv::TIniFile& ini, bool updates)
{
    // The open session is closed first, because the host and log-ons below change and it would no
    // longer match them.
    if (Connected) {
        closeSession();
        OnDisconnectExecute();
    }
    machineChosen_ = machine != nullptr;
    if (!machine) {
        readSettings(ini);
        return;
    }
    {
        // With signals blocked, cbxIPListChange does not run, so Hostname is set directly below.
        const QSignalBlocker quiet(cbxIPList);
        cbxIPList->setCurrentIndex(-1);
        cbxIPList->setEditText(QString::fromStdString(machine->ftpAddress));
    }
    CFTP.Hostname = machine->ftpAddress;
    FtpUser = QString::fromStdString(machine->user);
    FtpPassword = QString::fromStdString(machine->password);
    FtpRemoteDir = QString::fromStdString(machine->folder);
    AdminUser = QString::fromStdString(machine->adminUser);
    AdminPassword = QString::fromStdString(machine->adminPassword);
    AdminRemoteDir = QString::fromStdString(machine->adminFolder);
    // In updates mode the session starts in the administrator's folder, otherwise in the
    // operator's.
    SetCurrentDir(updates ? AdminRemoteDir : FtpRemoteDir);
}

void FtpSide::forgetAddress()
{
    const QSignalBlocker quiet(cbxIPList);
    cbxIPList->setCurrentIndex(-1);
    cbxIPList->setEditText(QString());
    CFTP.Hostname.clear();
    // Signals were blocked, so the shell is told of the empty address here.
    shell_.addressChanged(std::string());
}

int FtpSide::selectedAddressIndex(const kv::TIniFile& ini) const
{
    // The stored list, which holds the addresses connected to in this run
    // too, decides: the position of the address text in it.
    const std::string address = cbxIPList->currentText().toStdString();
    // A missing or malformed Count counts as no stored addresses; only then does the box's own
    // selection decide, and only while its text still matches that item.
    const auto count = kv::parseInteger(ini.ReadString("IPList", "Count", "0"));
    const int stored = count ? static_cast<int>(std::min<long long>(*count, ini.KeyCount("IPList"))) : 0;
    for (int i = 0; i < stored; ++i)
        if (ini.ReadString("IPList", "IP" + std::to_string(i), "") == address) return i;
    const int index = cbxIPList->currentIndex();
    return index >= 0 && cbxIPList->itemText(index) == cbxIPList->currentText() ? index : -1;
}

kv::IniValue FtpSide::addressSetting(const kv::TIniFile& ini) const
{
    return {"IPList", "Current", std::to_string(selectedAddressIndex(ini))};
}

kv::IniValue FtpSide::folderSetting() const { return {"Dir", "Current", currentDir_.toStdString()}; }

void FtpSide::SetCurrentDir(const QString& dir)
{
    // currentDir_ is set first; setEditText fires cbxCurrentDirChange, which writes the same text
    // back, and the check skips that round when the box already shows the path.
    currentDir_ = dir;
    if (cbxCurrentDir->currentText() != dir) cbxCurrentDir->setEditText(dir);
}

void FtpSide::SetConnected(bool value)
{
    Connected = value;
    // The shell is told after the field changes, so it reads the new value.
    shell_.connectionChanged();
}

void FtpSide::cbxIPListChange()
{
    const std::string address = cbxIPList->currentText().toStdString();
    CFTP.Hostname = address;
    shell_.addressChanged(address);
}

void FtpSide::btnConnectClick()
{
    TBusyCursor busy;
    lost_ = false;
    // When connected, the button disconnects: if the connection state is still not 0 after the
    // close, the error is shown and the window stays connected.
    if (Connected) {
        closeSession();
        if (CFTP.ConnectionState() != 0) {
            showFtpError();
            return;
        }
        OnDisconnectExecute();
        return;
    }
    // The log-on is chosen from the shell's mode at connect time; adminSession_ records that
    // choice for endAdministratorSession.
    const bool admin = shell_.adminMode();
    adminSession_ = admin;
    CFTP.Username = (admin ? AdminUser : FtpUser).toStdString();
    CFTP.Password = (admin ? AdminPassword : FtpPassword).toStdString();
    // closeStopsIt is true, so closing the window can stop the log-on.
    if (ftpWait([this] { return CFTP.Connect(); }, true))
        OnConnectedExecute();
    else
        showFtpError();
}

void FtpSide::OnConnectedExecute()
{
    // The address cannot be edited while a session is open.
    cbxIPList->setEnabled(false);
    btnConnect->setText("Отключить");
    lost_ = false;
    SetConnected(true);
    watchIdleSession(true);
    kv::TIniFile ini = shell_.settingsFile();
    try {
        // A machine's address stays the machine's.
        if (!machineChosen_ && !kv::rememberAddress(ini, cbxIPList->currentText().toStdString())) {
            shell_.showWriteError(ini);
            return;
        }
    } catch (const kv::ConversionError& error) {
        UiDialogs::message(shell_.dialogOwner(), QString::fromStdString(error.what()), AppTitle);
        return;
    }
    btnGoClick();
}

void FtpSide::OnDisconnectExecute()
{
    watchIdleSession(false);
    cbxIPList->setEnabled(true);
    btnConnect->setText("Подключить");
    SetConnected(false);
    // The list and listedDir_ are cleared together, so nothing shows a folder that is no longer
    // listed.
    shell_.listView().clear();
    listedDir_.clear();
}

void FtpSide::btnGoClick()
{
    if (!Connected) {
        btnConnectClick();
        return;
    }
    goToCurrentDir();
}

bool FtpSide::goToCurrentDir()
{
    TBusyCursor busy;
    bool listed = false;
    const std::string path = currentDir_.toStdString();
    // The folder is changed first and listed only if that succeeds; the listing lambda returns 1
    // because failure shows up as an empty listing, not as the status.
    if (ftpWait([&] { return CFTP.ChangeRemoteDir(path); }, true)) {
        std::string listing;
        ftpWait(
            [&] {
                listing = CFTP.GetCurrentDirListing("*.*");
                return 1;
            },
            true);
        if (listing.empty()) {
            // The list must not go on showing the previous folder's items
            // under the new folder's path.
            shell_.listView().clear();
            listedDir_.clear();
            showFtpError();
        } else {
            OnParseFileList(std::move(listing));
            listed = true;
        }
    } else {
        showFtpError();
    }
    // After a stop the operator waits for nothing more.
    if (CFTP.Stopped()) return false;
    // Even after a failure the path box is set to the folder the server reports, so it names where
    // the session really is.
    OnCurrentDirExecute();
    // The path box now names the server's folder, which the list shows.
    if (listed) listedDir_ = currentDir_;
    return listed;
}

void FtpSide::OnCurrentDirExecute()
{
    // A session that is gone has no current folder; the path box keeps its text.
    if (CFTP.ConnectionState() == 0) return;
    const QString directory = remoteDir();
    // If the server gives no folder name, the path box keeps its text.
    if (directory.isEmpty()) return;
    SetCurrentDir(directory);
    bool known = false;
    // Matching ignores case, so "/Prog" and "/PROG" count as one history entry and the first
    // spelling is kept.
    for (int i = 0; i < cbxCurrentDir->count() && !known; ++i)
        known = cbxCurrentDir->itemText(i).compare(directory, Qt::CaseInsensitive) == 0;
    if (!known) {
        // Adding the first item to the box can make it current and change the edit text, so the
        // path is set again afterwards.
        cbxCurrentDir->addItem(directory);
        SetCurrentDir(directory);
    }
}

void FtpSide::OnParseFileList(std::string xml)
{
    CXml.Clear();
    // A listing document spends some 60 bytes on an entry, a third of them
    // on its texts.
    FtpListRows rows;
    // For example, a 6000-byte listing reserves about 100 rows and 2000 bytes of text.
    rows.reserve(xml.size() / 60, xml.size() / 3);
    CXml.LoadXml(std::move(xml));
    for (kv::TXmlNode node = CXml.FirstChild(); node; node = node.NextSibling()) {
        const std::string_view tag = node.Tag();
        // Nodes that are neither file nor dir still add an empty row, so there is one row per
        // top-level node.
        if (tag != "file" && tag != "dir") {
            rows.add({}, {}, FtpListRows::File);
            continue;
        }
        // One pass over the children; the first of each name counts.
        std::optional<std::string_view> name, size, raw, link;
        for (kv::TXmlNode child = node.FirstChild(); child; child = child.NextSibling()) {
            const std::string_view field = child.Tag();
            std::optional<std::string_view> ignored;
            // Unknown child tags write into a throwaway slot; because of the if (!value) check, a
            // repeated name keeps its first value.
            auto& value = field == "name" ? name : field == "size" ? size : field == "raw" ? raw : field == "link" ? link : ignored;
            if (!value) value = child.Content();
        }
        // raw carries the server's bytes of the name in hex; without it the server name is empty.
        const std::string serverName = raw ? bytesOfHex(*raw) : std::string();
        // A link flag that is missing is not equal to "1", so the entry is not a link.
        const bool isLink = link == "1";
        if (tag == "file")
            rows.add(name.value_or(""), size.value_or(""), FtpListRows::File, serverName, isLink);
        else
            rows.add(node.Content(), "Каталог", FtpListRows::Directory, serverName, isLink);
    }
    rows.fit();
    // The document is done with once its rows are shown.
    CXml.Clear();
    shell_.listView().setRows(std::move(rows));
}

void FtpSide::lswFtpDblClick()
{
    TFtpListView& list = shell_.listView();
    const int row = list.selected();
    // With no row selected, a double-click does nothing.
    if (row < 0) return;
    if (list.image(row) == TFtpListView::imgDirectory) {
        const QString caption = list.caption(row);
        // The parent path is asked from the server; if that wait was stopped, the folder stays as
        // it was.
        const QString folder = remoteDir();
        if (CFTP.Stopped()) return;
        SetCurrentDir(folder + "/" + caption);
        btnGoClick();
        return;
    }
    // Servers list a link to a folder as a file: try to go into it, and
    // where the server refuses, it is a file and nothing changes.
    if (!list.isLink(row)) return;
    TBusyCursor busy;
    const QString caption = list.caption(row);
    const QString folder = remoteDir();
    if (CFTP.Stopped()) return;
    const QString target = folder + "/" + caption;
    // If the server refuses the change, the entry is a file and neither the path nor the list
    // changes.
    if (!ftpWait([&] { return CFTP.ChangeRemoteDir(target.toStdString()); }, true)) return;
    SetCurrentDir(target);
    btnGoClick();
}

void FtpSide::OnUpExecute()
{
    // Up first logs on again after a lost session; if there is no session and none to resume, it
    // does nothing.
    if (!resumeSession()) return;
    const QString folder = remoteDir();
    if (CFTP.Stopped()) return;
    // ".." is left for the server to resolve; OnCurrentDirExecute then replaces the path with the
    // server's name for the folder.
    SetCurrentDir(folder + "/..");
    btnGoClick();
}

// Up stays enabled after a lost session, so it can start the new log-on.
void FtpSide::OnUpUpdate() { OnUp->setEnabled(CFTP.ConnectionState() == 1 || lost_); }

void FtpSide::cbxCurrentDirChange() { currentDir_ = cbxCurrentDir->currentText(); }

void FtpSide::showModeFolder(bool updates)
{
    SetCurrentDir(updates ? AdminRemoteDir : FtpRemoteDir);
    // The list, the server's folder and the path box stay one folder.
    if (Connected) goToCurrentDir();
}

bool FtpSide::endAdministratorSession()
{
    // Returns false when there is no session, or when the session was logged on as the operator.
    if (!Connected || !adminSession_) return false;
    closeSession();
    OnDisconnectExecute();
    SetCurrentDir(FtpRemoteDir);
    // btnConnectClick reads the shell's mode again, so the new log-on follows the mode the shell
    // reports now.
    btnConnectClick();
    shell_.setProgressText(Connected ? "Режим администратора оставлен: сеанс открыт заново как " + FtpUser
                                     : "Режим администратора оставлен: сеанс администратора закрыт");
    return true;
}

QString FtpSide::startFolder() const
{
    const QString& start = shell_.updatesMode() ? AdminRemoteDir : FtpRemoteDir;
    // If the mode has no folder set, the current folder is used.
    return start.isEmpty() ? currentDir_ : start;
}

QString FtpSide::remoteDir()
{
    std::string folder;
    ftpWait(
        [&] {
            folder = CFTP.GetCurrentRemoteDir();
            return 1;
        },
        true);
    return QString::fromStdString(folder);
}

void FtpSide::closeSession()
{
    // closing_ stops ftpWait from reporting the session's own goodbye as a lost session.
    closing_ = true;
    ftpWait(
        [this] {
            CFTP.Disconnect();
            return 1;
        },
        true);
    closing_ = false;
}

int FtpSide::ftpWait(const std::function<int()>& run, bool closeStopsIt)
{
    // The client reads the connection itself while a request runs.
    ++waiting_;
    if (serverSpeaks_) serverSpeaks_->setEnabled(false);
    const int status = shell_.stoppableWait(run, [this] { CFTP.Cancel(); }, closeStopsIt);
    // A set of operations may have logged on again meanwhile: the watch
    // follows the connection there is now.
    if (--waiting_ == 0 && Connected && CFTP.ConnectionState() == 1) {
        if (serverSpeaks_ && serverSpeaks_->socket() == CFTP.ControlDescriptor())
            serverSpeaks_->setEnabled(true);
        else
            watchIdleSession(true);
    }
    // During closeSession a state of 0 is expected, so it is not reported as lost.
    if (!closing_) noticeLostSession();
    return status;
}

void FtpSide::noticeLostSession()
{
    // Being shown as connected while the client's state is 0 means the server ended the session.
    if (!Connected || CFTP.ConnectionState() != 0) return;
    OnDisconnectExecute();
    lost_ = true;
    shell_.setProgressText("Связь с контроллером потеряна: следующее действие подключится заново");
}

bool FtpSide::resumeSession()
{
    if (Connected && CFTP.ConnectionState() == 1) return true;
    if (!lost_) return false;
    shell_.setProgressText("Связь была потеряна: вход заново…");
    shell_.repaintProgressText();
    // btnConnectClick clears lost_ before it tries, so if this log-on fails the next action does
    // not try again.
    btnConnectClick();
    shell_.setProgressText(Connected ? "Связь была потеряна: вход выполнен заново" : QString());
    return Connected;
}

void FtpSide::watchIdleSession(bool connected)
{
    // The watch may be the one whose signal runs now: it goes when that ends.
    if (serverSpeaks_) {
        serverSpeaks_->setEnabled(false);
        // deleteLater is used because this may run inside the notifier's own activated signal.
        serverSpeaks_->deleteLater();
    }
    serverSpeaks_ = nullptr;
    keepAlive_->stop();
    // Without a control socket, no keep-alive or watch is started.
    if (!connected || CFTP.ControlDescriptor() < 0) return;
    keepAlive_->start(KeepAliveMs);
    serverSpeaks_ = new QSocketNotifier(CFTP.ControlDescriptor(), QSocketNotifier::Read, this);
    // A watch created inside a wait starts disabled; the end of the outermost ftpWait turns it on.
    serverSpeaks_->setEnabled(waiting_ == 0);
    connect(serverSpeaks_, &QSocketNotifier::activated, this, [this] { idleServerSpoke(); });
}

void FtpSide::idleServerSpoke()
{
    if (waiting_ > 0 || !Connected) return;
    // CheckIdle goes through ftpWait, so if the server closed the session it is noticed as lost
    // there.
    shell_.guarded([this] { ftpWait([this] { return CFTP.CheckIdle(); }, true); });
}

void FtpSide::showFtpError(const QString& hint)
{
    // A wait the window's own close stopped needs no word.
    if (shell_.closePending() && CFTP.Stopped()) return;
    UiDialogs::message(shell_.dialogOwner(), ftpErrorText(hint), AppTitle);
}

QString FtpSide::ftpErrorText(const QString& hint) const
{
    const QString error = QString::fromStdString(CFTP.ErrorText());
    // Any hint goes on its own line below the error.
    return hint.isEmpty() ? error : error + "\n" + hint;
}
