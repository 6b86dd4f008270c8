// "Просмотр программы": opened from the menu with the mouse, a click on a
// block shows its segments, a click on a segment shows its block.
#include "app/dialogs/frmoption.h"
#include "app/dialogs/frmpreview.h"
#include "app/dialogs/machinestab.h"
#include "app/dialogs/programtextview.h"
#include "app/machines/machinepicker.h"
#include "core/machines.h"
#include "guifixture.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWheelEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QtTest/QTest>

namespace {

class PreviewWindow : public MainWindowTest {};

TEST_F(PreviewWindow, ABlockAndItsSegmentsAreShownEachFromTheOther)
{
    const std::string program = "%\nO5 (PLATE)\nT1 M06\nS900 M03\nG00 X0 Y0 Z2.\nG01 Z-1. F150\nG01 X100.\nY50.\nG03 X50. Y100. R50.\nG01 X0\nY0\nG00 Z2.\nM30\n%\n";
    writeFile(dir.file("O0005.nc"), program);
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    script.fileAnswers.push_back(QString::fromStdString(dir.file("O0005.nc")));
    bool used = false;
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& preview = dynamic_cast<TfrmPreview&>(dialog);
        preview.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&preview));
        used = true;
        EXPECT_TRUE(preview.lblFacts->text().contains("программа: O5 (PLATE)")) << preview.lblFacts->text().toStdString();
        EXPECT_TRUE(preview.lblFacts->text().contains("инструменты: T1 (строка 3)"));
        // A click on the line "Y50." (line 8) emphasises its segment.
        QTest::mouseClick(preview.txtProgram->viewport(), Qt::LeftButton, {}, preview.txtProgram->rowRect(7).center());
        EXPECT_EQ(preview.viewPath->chosenLine(), 8);
        // A click on the middle of the first side (X0 → X100 at Y0, line 7) shows line 7.
        const QPointF middle = preview.viewPath->screenOf({50.f, 0.f, -1.f});
        QTest::mouseClick(preview.viewPath, Qt::LeftButton, {}, middle.toPoint());
        EXPECT_EQ(preview.txtProgram->currentRow() + 1, 7);
        EXPECT_EQ(preview.viewPath->chosenLine(), 7);
        // The arrow keys go from block to block.
        QTest::keyClick(preview.txtProgram, Qt::Key_Down);
        EXPECT_EQ(preview.viewPath->chosenLine(), 8);
        // Another view, and a drawing bounded by what it shows.
        preview.cbxView->setCurrentIndex(3);
        QTest::qWait(50);
        EXPECT_GT(preview.viewPath->drawnSegments(), 0);
        return int(QDialog::Accepted);
    });
    chooseFromMenu(frm->mnuFile, frm->OnPreview);
    EXPECT_TRUE(used);
}

// A machine's program settings typed on the "Станки" tab are how the view
// reads that machine's programs once it is chosen: whole millimetres, and
// moves past its travel warned of.
TEST_F(PreviewWindow, TheChosenMachinesProgramSettingsFromItsTabAreHowTheViewReadsPrograms)
{
    writeFile(dir.file("far.nc"), "S1 M03\nG01 X10 F100\nG00 X0\nM30\n");
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    addMachineOnTheTab("Фреза 2", [](MachinesTab& tab) {
        tab.spnLeastIncrement->selectAll();
        QTest::keyClicks(tab.spnLeastIncrement, "1");
        QTest::keyClicks(tab.edtTravel[0], "0:5");
    });
    const std::vector<kv::Machine> saved = kv::readMachines(settings());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].program.leastIncrement, 1);
    ASSERT_TRUE(saved[0].program.travel[0]);
    EXPECT_EQ(*saved[0].program.travel[0], (std::pair<double, double>{0, 5}));
    EXPECT_FALSE(saved[0].program.travel[1]);

    // The machine chosen in the picker with the mouse.
    QComboBox* picker = frm->machines().cbxMachine;
    QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, picker->mapTo(frm.get(), picker->rect().center()));
    QAbstractItemView* list = picker->view();
    ASSERT_TRUE(QTest::qWaitFor([list] { return list->isVisible(); }, 2000));
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
    ASSERT_TRUE(QTest::qWaitFor([list] { return !list->isVisible(); }, 2000));
    ASSERT_EQ(picker->currentText(), "Фреза 2");

    script.fileAnswers.push_back(QString::fromStdString(dir.file("far.nc")));
    bool used = false;
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& preview = dynamic_cast<TfrmPreview&>(dialog);
        used = true;
        const QString facts = preview.lblFacts->text();
        EXPECT_TRUE(facts.contains("путь: на подаче 10.000 мм")) << "X10 is whole millimetres: " << facts.toStdString();
        EXPECT_TRUE(facts.contains("выход за ход станка по X")) << facts.toStdString();
        return int(QDialog::Accepted);
    });
    chooseFromMenu(frm->mnuFile, frm->OnPreview);
    EXPECT_TRUE(used);
}

// A dense program (50,000 strokes over one another, filling the view) is drawn at the
// view's resolution: never more lines than the view has pixels, zoomed or not.
TEST(PreviewDrawing, ALongProgramDrawsNoMoreLinesThanTheViewHasPixels)
{
    std::string program = "G21 G90 G17\nS1000 M03\nG01 F500.\n";  // Y in thousandths: 40,000 levels
    for (int k = 0; k < 50000; ++k) program += "X" + std::to_string(k % 2 ? 40 : 0) + ". Y" + std::to_string((k * 37) % 40000) + "\n";
    program += "M30\n";
    TfrmPreview preview(nullptr, "dense", program);
    preview.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
    ToolpathView* view = preview.viewPath;
    view->repaint();
    const int pixels = view->width() * view->height();
    EXPECT_GT(view->drawnSegments(), 200);
    EXPECT_LE(view->drawnSegments(), pixels);
    const QPointF centre(view->width() / 2.0, view->height() / 2.0);
    QWheelEvent wheel(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 600), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    view->repaint();
    EXPECT_GT(view->drawnSegments(), 200);
    EXPECT_LE(view->drawnSegments(), pixels);
}

}  // namespace
