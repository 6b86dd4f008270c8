// "Просмотр": a part program before it is loaded — its toolpath in XY, XZ,
// YZ or an isometric view (rapids dashed, each tool its colour, arcs smooth;
// the wheel zooms, a drag pans, "По размеру" fits), its text beside it (a
// click on a block shows its segments, a click on a segment shows its
// block) and its facts.
#pragma once

#include "program/pathpicture.h"
#include "program/programfacts.h"

#include <QDialog>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class ToolpathView : public QWidget {
public:
    explicit ToolpathView(QWidget* parent = nullptr);
    void setPath(kv::program::Toolpath path);
    void setView(kv::program::View view);
    // Zoom and centre so that the whole path shows.
    void fit();
    // The segments of this line are drawn emphasised; 0: none.
    void setChosenLine(int line);
    int chosenLine() const { return chosenLine_; }
    // Where a point of the path is on the widget now.
    QPointF screenOf(const std::array<float, 3>& point) const;
    // The line of the segment nearest to `position`, within a few pixels; 0: none.
    int lineAt(QPointF position) const;
    // Segments drawn in the last paint (for the tests of the drawing's bound).
    int drawnSegments() const { return drawnSegments_; }

    std::function<void(int line)> onSegmentClicked;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::array<double, 2> projected(const std::array<float, 3>& point) const;

    kv::program::Toolpath path_;
    kv::program::View view_ = kv::program::View::XY;
    double scale_ = 1;
    QPointF offset_;  // screen position of the view's origin
    int chosenLine_ = 0;
    QPoint pressedAt_;
    QPointF offsetAtPress_;
    bool dragged_ = false;
    int drawnSegments_ = 0;
};

class TfrmPreview : public QDialog {
public:
    TfrmPreview(QWidget* parent, const QString& title, const std::string& text, const kv::program::MachineSettings& machine = {});

    ToolpathView* viewPath;
    QComboBox* cbxView;
    QPushButton* btnFit;
    QPlainTextEdit* memText;
    QLabel* lblFacts;

private:
    void showBlockOfLine(int line);
};
