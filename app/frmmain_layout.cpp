// The window's controls, laid out, and its menus.
#include "app/frmmain.h"

#include "app/bindbutton.h"
#include "app/commands/devicecommands.h"
#include "app/convert/updateconvert.h"
#include "app/ftp/ftpside.h"
#include "app/ftp/machinefolders.h"
#include "app/ftplistview.h"
#include "app/machines/machinepicker.h"
#include "app/modes/modesaccess.h"
#include "app/serial/serialside.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Returns a sunken horizontal line owned by the given widget; each tab below uses one to set its
// lower controls apart from the ones above.
QFrame* horizontalRule(QWidget* parent)
{
    auto* rule = new QFrame(parent);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    return rule;
}

}  // namespace

void TfrmMain::buildLayout()
{
    // The tool bar has no title and cannot be moved; PreventContextMenu means a right-click on it
    // opens no menu.
    auto* toolBar = addToolBar(QString());
    toolBar->setMovable(false);
    toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    // Widgets appear left to right in the order they are added, so the path bar comes first and
    // the view button follows after a separator.
    ftp_->addPathBar(toolBar);
    toolBar->addSeparator();
    // A blank icon of the right size until loadIcons() gives the real one.
    QPixmap blank(toolBar->iconSize());
    blank.fill(Qt::transparent);
    btnView = new QToolButton(toolBar);
    btnView->setIcon(QIcon(blank));
    // InstantPopup opens the button's menu on any click; that menu is only attached in
    // buildMenus(), so buildLayout() must run first or btnView is not yet there.
    btnView->setPopupMode(QToolButton::InstantPopup);
    toolBar->addWidget(btnView);
    // Every stop of the Tab key shows where it is: the style draws no focus
    // on a tool button or an empty list.
    toolBar->setStyleSheet("QToolButton:focus { border: 2px solid palette(highlight); border-radius: 3px; }");

    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    // The list gets stretch factor 1 and the right panel a fixed width, so all the width the
    // window gains or loses goes to the list.
    lswFtp = new TFtpListView(central);
    lswFtp->setStyleSheet("QAbstractItemView { border: 1px solid palette(mid); padding: 1px; }"
                          "QAbstractItemView:focus { border: 2px solid palette(highlight); padding: 0px; }");
    layout->addWidget(lswFtp, 1);

    auto* rightPanel = new QWidget(central);
    rightPanel->setFixedWidth(184);
    // Its layout sets the least height, so that no control covers another.
    auto* rightLayout = new QVBoxLayout(rightPanel);
    rightLayout->setContentsMargins(2, 2, 2, 2);
    // The machine picker's controls go above the tabs, in the same column.
    picker_->addControls(rightPanel, rightLayout);
    pgCntrl = new QTabWidget(rightPanel);
    // The tab widget's height is fixed, so the stretch at the end of each tab pushes that tab's
    // controls to its top instead of spreading them out.
    pgCntrl->setFixedHeight(185);

    tabFtp = new QWidget(pgCntrl);
    auto* ftpLayout = new QVBoxLayout(tabFtp);
    ftp_->addTabControls(tabFtp, ftpLayout);
    ftpLayout->addWidget(horizontalRule(tabFtp));
    ftpLayout->addStretch();
    pgCntrl->addTab(tabFtp, "FTP");

    tabCom = new QWidget(pgCntrl);
    auto* comLayout = new QVBoxLayout(tabCom);
    serial_->addPortControls(tabCom, comLayout);
    comLayout->addWidget(horizontalRule(tabCom));
    // The RS232 tab stacks, top to bottom: the port controls, a rule, the convert button and the
    // receive control.
    convert_->addButton(tabCom, comLayout);
    serial_->addReceiveControl(tabCom, comLayout);
    comLayout->addStretch();
    pgCntrl->addTab(tabCom, "RS232");

    rightLayout->addWidget(pgCntrl);
    btnLoad = new QPushButton("<<<< Загрузить", rightPanel);
    // Load and Save use the same actions that the File menu shows (buildMenus), so the button and
    // the menu item run the same command.
    bindButton(btnLoad, OnDownload);
    rightLayout->addWidget(btnLoad);
    btnUpload = new QPushButton("Сохранить >>>>", rightPanel);
    bindButton(btnUpload, ftp_->OnUpload);
    rightLayout->addWidget(btnUpload);
    // This final stretch keeps both buttons directly under the tabs when the panel grows taller.
    rightLayout->addStretch();
    layout->addWidget(rightPanel);
    setCentralWidget(central);
}

void TfrmMain::buildMenus()
{
    mnuFile = menuBar()->addMenu("Файл");
    mnuFile->addAction(OnDownload);
    mnuFile->addAction(ftp_->OnUpload);
    mnuFile->addSeparator();
    mnuFile->addAction(folders_->OnBackup);
    mnuFile->addAction(folders_->OnCompare);
    mnuFile->addSeparator();
    mnuFile->addAction(OnJournal);
    mnuFile->addAction(OnDncLines);
    mnuFile->addAction(OnPreview);
    mnuFile->addAction(ftp_->OnPreviewRemote);
    mnuFile->addSeparator();
    mnuExit = mnuFile->addAction("Выход");

    // Menus appear in the order they are added, so the commands menu sits between File and
    // Archive.
    commands_->addMenu(menuBar());

    // The archive menu has no behaviour and stays hidden.
    mnuArchive = menuBar()->addMenu("Архив");
    mnuArchive->addAction("Создать");
    mnuArchive->addAction("Восстановить");
    mnuArchive->menuAction()->setVisible(false);

    mnuSettings = menuBar()->addMenu("Настройки");
    modes_->addMenuItems(mnuSettings);
    mnuSettings->addSeparator();
    mnuOptions = mnuSettings->addAction("Опции");

    pmnuFtpList = new QMenu(this);
    pmnuIcon = pmnuFtpList->addAction("Icon");
    pmnuSmallIcon = pmnuFtpList->addAction("Small Icon");
    pmnuList = pmnuFtpList->addAction("List");
    pmnuReport = pmnuFtpList->addAction("Report");
    // Each view item gets the tags 0 to 3 in this order: pmnuClick casts the tag to
    // TFtpListView::ViewStyle and pmnuFtpListPopup checks the item whose tag equals viewStyle(),
    // so this order must match the values of that enum.
    int tag = 0;
    for (QAction* item : {pmnuIcon, pmnuSmallIcon, pmnuList, pmnuReport}) {
        item->setCheckable(true);
        item->setData(tag++);
    }
    // btnView was created in buildLayout(), which must have run before this line.
    btnView->setMenu(pmnuFtpList);

    // This menu is for a selected item; lswFtpSelectItem switches lswFtpPopup between it and the
    // view menu.
    pmnuFtpCommand = new QMenu(this);
    pmnuFtpCommand->addAction(ftp_->OnUpload);
    pmnuFtpCommand->addAction(ftp_->OnPreviewRemote);
    pmnuFtpCommand->addSeparator();
    pmnuRename = pmnuFtpCommand->addAction("Переименовать");
    // Rename stays disabled; lswFtpEdited changes nothing on the controller.
    pmnuRename->setEnabled(false);
    pmnuFtpCommand->addAction(OnDelete);
    // With no item selected the list's popup starts as the view-style menu.
    lswFtpPopup = pmnuFtpList;
}
