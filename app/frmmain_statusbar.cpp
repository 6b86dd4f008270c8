// The status bar: the status texts, the transfer bar and "Стоп".
#include "app/frmmain.h"

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include <algorithm>
#include <chrono>

namespace {

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void TfrmMain::buildStatusBar()
{
    // The progress panel holds the text of a 4 GiB file in the window's own
    // font; the three panels are sunken, so they stand apart.
    // The longest status of a drip feed fits as well.
    const int progressWidth = std::max(fontMetrics().horizontalAdvance(QStringLiteral("Загрузка :4294967296 байт")),
                                       fontMetrics().horizontalAdvance(QStringLiteral("Станок приостановил приём: 99999 с"))) +
                              2 * fontMetrics().averageCharWidth();
    const int panelWidths[3] = {250, std::max(150, progressWidth), 50};
    for (int i = 0; i < 3; ++i) {
        sbrMain[i] = new QLabel(this);
        sbrMain[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // The text panel takes the width the window has to spare, so a long
        // message keeps its end (a port's name, a reason).
        if (i == 1)
            sbrMain[i]->setMinimumWidth(panelWidths[i]);
        else
            sbrMain[i]->setFixedWidth(panelWidths[i]);
        statusBar()->addWidget(sbrMain[i], i == 1 ? 1 : 0);
    }
    // The transfer bar takes the first panel's place while a transfer runs.
    barTransfer = new QProgressBar(this);
    barTransfer->setFixedWidth(panelWidths[0]);
    barTransfer->setTextVisible(true);
    barTransfer->hide();
    statusBar()->insertWidget(0, barTransfer);
    btnStop = new QPushButton("Стоп", this);
    btnStop->hide();
    statusBar()->addPermanentWidget(btnStop);
    // The window never gets narrower than its status panels.
    statusBar()->setMinimumWidth(panelWidths[0] + panelWidths[1] + panelWidths[2] + btnStop->sizeHint().width() +
                                 5 * statusBar()->layout()->spacing() + 24);
}

void TfrmMain::setProgressText(const QString& text)
{
    sbrMain[1]->setText(text);
    sbrMain[1]->setToolTip(text);
}

QString TfrmMain::progressText() const { return sbrMain[1]->text(); }

void TfrmMain::repaintProgressText() { sbrMain[1]->repaint(); }

void TfrmMain::startMeter(std::int64_t total)
{
    meter_.start(total, steadyMs());
    showMeter(0);
    sbrMain[0]->hide();
    barTransfer->show();
}

void TfrmMain::showMeter(std::int64_t done)
{
    meter_.update(done, steadyMs());
    const auto percent = meter_.percent();
    // Without a size the bar stays empty and says how fast bytes move.
    barTransfer->setRange(0, percent ? 100 : 1);
    barTransfer->setValue(percent.value_or(0));
    barTransfer->setFormat(QString::fromStdString(meter_.text()));
}

void TfrmMain::stopMeter()
{
    barTransfer->hide();
    sbrMain[0]->show();
}

void TfrmMain::setMeterText(const QString& text) { barTransfer->setFormat(text); }

void TfrmMain::showSerialStop(bool stoppable)
{
    // An FTP wait shows and hides "Стоп" itself.
    if (stoppable)
        btnStop->show();
    else if (!waitStop_)
        btnStop->hide();
}

void TfrmMain::setLoadEnabled(bool enabled) { btnLoad->setEnabled(enabled); }
