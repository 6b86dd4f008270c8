// The list view's styles and popups.
#include "app/frmmain.h"
#include "app/ftplistview.h"

#include <QAction>
#include <QMenu>

void TfrmMain::pmnuFtpListPopup()
{
    const int style = lswFtp->viewStyle();
    for (QAction* item : {pmnuIcon, pmnuSmallIcon, pmnuList, pmnuReport})
        item->setChecked(item->data().toInt() == style);
}

void TfrmMain::pmnuClick(QAction* item)
{
    lswFtp->setViewStyle(static_cast<TFtpListView::ViewStyle>(item->data().toInt()));
}

void TfrmMain::lswFtpSelectItem(bool selected) { lswFtpPopup = selected ? pmnuFtpCommand : pmnuFtpList; }

// Only the shown caption changes; nothing is renamed on the controller.
void TfrmMain::lswFtpEdited(int, const QString&) {}
