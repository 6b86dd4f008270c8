// A main window on a temporary settings file, with every dialog answered
// from a script.
#pragma once

#include "app/commands/devicecommands.h"
#include "app/convert/updateconvert.h"
#include "app/frmmain.h"
#include "app/ftp/ftpside.h"
#include "app/modes/modesaccess.h"
#include "app/serial/serialside.h"
#include "core/settings.h"
#include "app/uidialogs.h"
#include "app/dialogs/frmoption.h"
#include "app/dialogs/frmpassword.h"
#include "app/dialogs/machinestab.h"
#include "tempdir.h"

#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

class MainWindowTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string iniPath = dir.file("kvloader.ini");
    UiScript script;
    // The window under test, closed before the script is taken away.
    std::unique_ptr<TfrmMain> frm;

    void SetUp() override
    {
        UiDialogs::setScript(&script);
        // The window's transfer journal is the test's own.
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    }
    void TearDown() override
    {
        frm.reset();
        EXPECT_TRUE(script.unanswered.empty()) << script.unanswered.front().toStdString();
        UiDialogs::setScript(nullptr);
    }

    std::unique_ptr<TfrmMain> openWindow() { return std::make_unique<TfrmMain>(iniPath); }

    kv::TIniFile settings() const { return kv::TIniFile(iniPath); }

    // Answers the next password dialog with `password` and "Да".
    void answerPassword(const QString& password)
    {
        script.dialogAnswers.push_back([password](QDialog& dialog) {
            auto& passwordDialog = dynamic_cast<TfrmPassword&>(dialog);
            passwordDialog.edtPassword->setText(password);
            passwordDialog.btnOk->click();
            return passwordDialog.result();
        });
    }

    // Opens `menu` on the menu bar with the mouse and clicks `action` in it.
    void chooseFromMenu(QMenu* menu, QAction* action)
    {
        frm->UpdateActions();
        QMenuBar* bar = frm->menuBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    }

    // Настройки → Опции, "Станки": a machine named `name` added with the
    // mouse, its fields filled in by `fill`, then "OK".
    void addMachineOnTheTab(const QString& name, std::function<void(MachinesTab&)> fill)
    {
        script.dialogAnswers.push_back([this, name, fill](QDialog& dialog) {
            auto& options = dynamic_cast<TfrmOption&>(dialog);
            MachinesTab& tab = *options.tabMachines;
            options.pgcOption->setCurrentWidget(&tab);
            options.show();
            script.textAnswers = {name};
            QTest::mouseClick(tab.btnAdd, Qt::LeftButton);
            fill(tab);
            QTest::mouseClick(options.btnOk, Qt::LeftButton);
            return options.result();
        });
        chooseFromMenu(frm->mnuSettings, frm->mnuOptions);
    }

    // Closes the next dialog with its close box.
    void closeNextDialog()
    {
        script.dialogAnswers.push_back([](QDialog&) { return int(QDialog::Rejected); });
    }

    std::vector<QString> messageTexts() const
    {
        std::vector<QString> texts;
        for (const auto& message : script.messages) texts.push_back(message.text);
        return texts;
    }
};
