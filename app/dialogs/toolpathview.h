// A toolpath on screen: XY, XZ, YZ or an isometric view; rapids dashed, each
// tool its colour (or a layer in a colour of its own, for two versions drawn
// over each other), arcs smooth; the wheel zooms about the pointer, a drag
// pans, a click names the block of the segment under it. A long program is
// drawn at the picture's resolution (see viewLines).
#pragma once

#include "program/pathpicture.h"
#include "program/viewlines.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QLayout;
class QPushButton;

struct PathLayer {
    kv::program::Toolpath path;
    // Every segment in this colour; none: each tool its colour, rapids grey.
    std::optional<QColor> colour;
    // The lines whose segments are drawn emphasised (blocks that changed), in order.
    std::vector<int> emphasisedLines;
};

class ToolpathView : public QWidget {
public:
    explicit ToolpathView(QWidget* parent = nullptr);
    void setPath(kv::program::Toolpath path);
    void setLayers(std::vector<PathLayer> layers);
    void setView(kv::program::View view);
    // Zoom and centre so that the whole path shows.
    void fit();
    // The segments of this line (of the first layer) are drawn in black; 0: none.
    void setChosenLine(int line);
    int chosenLine() const { return chosenLine_; }
    // Where a point of the path is on the widget now.
    QPointF screenOf(const std::array<float, 3>& point) const;
    // The line of the segment nearest to `position`, within a few pixels, and
    // its layer; 0: none.
    int lineAt(QPointF position, std::size_t* layer = nullptr) const;
    // Lines drawn in the last paint.
    int drawnSegments() const { return drawnSegments_; }

    std::function<void(int line, std::size_t layer)> onSegmentClicked;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    kv::program::ScreenProjection projection() const;
    // The path's bounds in the view's plane (millimetres), worked out once a view.
    QRectF bounds();

    std::vector<PathLayer> layers_;
    std::array<std::optional<QRectF>, 4> bounds_;
    kv::program::View view_ = kv::program::View::XY;
    double scale_ = 1;
    QPointF offset_;  // screen position of the view's origin
    bool fitted_ = false;
    int chosenLine_ = 0;
    QPoint pressedAt_;
    QPointF offsetAtPress_;
    bool dragged_ = false;
    int drawnSegments_ = 0;
};

// The view box ("XY", "XZ", "YZ", "Изометрия") and "По размеру" above a
// toolpath view, wired to it.
QLayout* toolpathViewBar(QWidget* owner, ToolpathView* view, QComboBox*& viewBox, QPushButton*& fitButton);
