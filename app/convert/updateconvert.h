// "Конвертировать": a file made into an update package.
#pragma once

#include "app/windowshell.h"

#include <QObject>

class QAction;
class QPushButton;
class QVBoxLayout;
class QWidget;

class UpdateConvert : public QObject {
public:
    explicit UpdateConvert(WindowShell& shell);

    QAction* OnConvertUpdate;
    QPushButton* btnConvert = nullptr;

    // "Конвертировать" on the RS232 tab.
    void addButton(QWidget* tab, QVBoxLayout* layout);
    void OnConvertUpdateExecute();

private:
    WindowShell& shell_;
};
