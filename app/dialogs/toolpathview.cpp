/*
 * Draws one or more toolpath layers in a chosen plane and maps between path and widget
 * coordinates. projection combines the view's axes with scale_ and offset_. fit sets those two
 * from bounds, which caches the projected extent per view until setLayers clears it. A resize only
 * marks the fit as stale, so the next paint, wheel or press refits first. Painting passes the
 * layers to viewLines and draws the returned line lists with emphasised ones last; a click without
 * a drag goes to lineAt.
 */
#include "app/dialogs/toolpathview.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using kv::program::Segment;
using kv::program::Toolpath;

// The distance from p to the segment a–b, in pixels.
double distanceTo(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double length2 = ab.x() * ab.x() + ab.y() * ab.y();
    // p is projected onto the line through a and b, with t clamped to 0..1 so the nearest point
    // stays on the segment. A zero-length segment measures to a. Example: p=(5,5), a=(0,0),
    // b=(10,0) gives t=0.5, nearest (5,0), distance 5.
    const double t = length2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / length2, 0.0, 1.0) : 0.0;
    const QPointF nearest = a + ab * t;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

}  // namespace

ToolpathView::ToolpathView(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
    QPalette shade = palette();
    shade.setColor(QPalette::Window, Qt::white);
    setPalette(shade);
    setAutoFillBackground(true);
}

void ToolpathView::setPath(kv::program::Toolpath path)
{
    // setPath makes a single layer with no colour of its own and nothing emphasised.
    std::vector<PathLayer> layers(1);
    layers[0].path = std::move(path);
    setLayers(std::move(layers));
}

void ToolpathView::setLayers(std::vector<PathLayer> layers)
{
    layers_ = std::move(layers);
    // Each layer's emphasised lines are sorted to keep the ordered form the header states.
    for (PathLayer& layer : layers_) std::sort(layer.emphasisedLines.begin(), layer.emphasisedLines.end());
    // New layers empty the cached bounds of every view.
    bounds_ = {};
    fit();
}

void ToolpathView::setView(kv::program::View view)
{
    view_ = view;
    fit();
}

kv::program::ScreenProjection ToolpathView::projection() const
{
    const auto [across, up] = kv::program::viewAxes(view_);
    kv::program::ScreenProjection p;
    p.scale = scale_;
    // The up axis is negated because screen y grows downward.
    for (std::size_t axis = 0; axis < 3; ++axis) p.x[axis] = across[axis] * scale_, p.y[axis] = -up[axis] * scale_;
    p.x0 = offset_.x(), p.y0 = offset_.y();
    return p;
}

QPointF ToolpathView::screenOf(const std::array<float, 3>& point) const
{
    const auto [x, y] = projection()(point);
    return {x, y};
}

QRectF ToolpathView::bounds()
{
    // There is one cached rectangle per view value, four in all.
    std::optional<QRectF>& known = bounds_[static_cast<std::size_t>(view_)];
    if (known) return *known;
    // The limits start inverted so the first point sets all four. If no layer has segments, min
    // stays above max and an empty rectangle results.
    double minX = std::numeric_limits<double>::max(), minY = minX, maxX = -minX, maxY = -minX;
    const auto widen = [&](const std::array<float, 3>& point) {
        const auto [x, y] = kv::program::projected(point, view_);
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    };
    for (const PathLayer& layer : layers_) {
        if (layer.path.segments.empty()) continue;
        std::array<float, 3> from = layer.path.start;
        widen(from);
        for (const Segment& segment : layer.path.segments) {
            // Each segment is bounded starting from the end of the one before, and the first from
            // the path's start.
            Toolpath::bound(from, segment, widen);
            from = segment.end;
        }
    }
    known = minX <= maxX ? QRectF(QPointF(minX, minY), QPointF(maxX, maxY)) : QRectF();
    return *known;
}

void ToolpathView::fit()
{
    fitted_ = true;
    const QRectF box = bounds();
    // With no bounds there is nothing to fit, so it only repaints.
    if (box.isNull()) return update();
    const double margin = 16;
    // The spans are floored at 1e-6 so a path lying along one axis never divides by zero; the
    // scale has a floor too.
    const double spanX = std::max(box.width(), 1e-6), spanY = std::max(box.height(), 1e-6);
    // Example: a 100×50 mm box in a 432×332 widget gives min(400/100, 300/50) = 4 pixels per mm.
    scale_ = std::max(1e-9, std::min((width() - 2 * margin) / spanX, (height() - 2 * margin) / spanY));
    // This centres the box. The y centre is added because the projection subtracts y times the
    // scale from y0.
    offset_ = QPointF(width() / 2.0 - (box.left() + spanX / 2) * scale_, height() / 2.0 + (box.top() + spanY / 2) * scale_);
    update();
}

void ToolpathView::setChosenLine(int line)
{
    chosenLine_ = line;
    update();
}

void ToolpathView::paintEvent(QPaintEvent*)
{
    if (!fitted_) fit();
    std::vector<kv::program::ViewedPath> viewed;
    for (std::size_t index = 0; index < layers_.size(); ++index) {
        kv::program::ViewedPath path;
        path.path = &layers_[index].path;
        if (layers_[index].colour) {
            const QColor c = *layers_[index].colour;
            path.colour = std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                                                      static_cast<std::uint8_t>(c.blue())};
        }
        path.emphasisedLines = &layers_[index].emphasisedLines;
        // Only the first layer carries the chosen line.
        if (index == 0) path.chosenLine = chosenLine_;
        viewed.push_back(path);
    }
    const kv::program::ViewLines shown = kv::program::viewLines(viewed, projection(), width(), height());
    drawnSegments_ = static_cast<int>(shown.count);
    QPainter painter(this);
    // Smooth lines while they are few; a dense picture draws faster in lines
    // of one pixel, not smoothed.
    const bool dense = shown.count >= 20000;
    painter.setRenderHint(QPainter::Antialiasing, !dense);
    QVector<QLineF> lines;
    const auto draw = [&](const kv::program::LineStyle& style, const std::vector<std::array<float, 4>>& ends) {
        QPen pen(QColor(style.colour[0], style.colour[1], style.colour[2]));
        // Emphasised lines are 3 pixels wide, others 1.2. A dense picture uses width 0, Qt's
        // cosmetic one-pixel pen.
        pen.setWidthF(style.layer == kv::program::LineStyle::Emphasised ? 3 : dense ? 0 : 1.2);
        if (style.dashed) pen.setStyle(Qt::DashLine);
        painter.setPen(pen);
        lines.resize(static_cast<qsizetype>(ends.size()));
        for (std::size_t k = 0; k < ends.size(); ++k) lines[static_cast<qsizetype>(k)] = QLineF(ends[k][0], ends[k][1], ends[k][2], ends[k][3]);
        painter.drawLines(lines);
    };
    // The two passes put emphasised lines over all the others.
    for (const bool emphasised : {false, true})
        for (const auto& stretch : shown.stretches)
            for (const auto& [style, ends] : stretch)
                if ((style.layer == kv::program::LineStyle::Emphasised) == emphasised) draw(style, ends);
}

void ToolpathView::resizeEvent(QResizeEvent*)
{
    // The refit waits for the next paint or input, when width() and height() already give the new
    // size.
    fitted_ = false;
}

void ToolpathView::wheelEvent(QWheelEvent* event)
{
    if (!fitted_) fit();
    // The zoom is 1.0015 per unit of wheel angle: a notch of 120 gives about 1.197, and negative
    // deltas shrink.
    const double factor = std::pow(1.0015, event->angleDelta().y());
    const QPointF at = event->position();
    // The origin is scaled about the pointer so the point under it stays put on screen.
    offset_ = at + (offset_ - at) * factor;
    scale_ *= factor;
    update();
}

void ToolpathView::mousePressEvent(QMouseEvent* event)
{
    if (!fitted_) fit();
    pressedAt_ = event->pos();
    offsetAtPress_ = offset_;
    dragged_ = false;
}

void ToolpathView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint moved = event->pos() - pressedAt_;
    // Movement of up to three pixels (Manhattan) still counts as a click.
    if (moved.manhattanLength() > 3) dragged_ = true;
    if (dragged_) {
        // Panning works from the offset saved at the press, not step by step.
        offset_ = offsetAtPress_ + moved;
        update();
    }
}

void ToolpathView::mouseReleaseEvent(QMouseEvent* event)
{
    // A drag ends without picking a line.
    if (dragged_) return;
    std::size_t layer = 0;
    const int line = lineAt(event->position(), &layer);
    if (line && onSegmentClicked) onSegmentClicked(line, layer);
}

int ToolpathView::lineAt(QPointF position, std::size_t* layerFound) const
{
    // Only segments within 5 pixels count, and each closer one replaces the best so far.
    double best = 5;
    int line = 0;
    const kv::program::ScreenProjection screen = projection();
    for (std::size_t index = 0; index < layers_.size(); ++index) {
        std::array<float, 3> from = layers_[index].path.start;
        for (const Segment& segment : layers_[index].path.segments) {
            QPointF last = screenOf(from);
            // walk gets 0.3 / scale_, the path length of 0.3 pixels at the current zoom. Each step
            // between consecutive points is measured on screen.
            Toolpath::walk(from, segment, 0.01, 0.3 / scale_, [&](const std::array<float, 3>& point) {
                const auto [x, y] = screen(point);
                const QPointF next(x, y);
                const double d = distanceTo(position, last, next);
                if (d < best) {
                    best = d, line = segment.line;
                    if (layerFound) *layerFound = index;
                }
                last = next;
            });
            from = segment.end;
        }
    }
    return line;
}

QLayout* toolpathViewBar(QWidget* owner, ToolpathView* view, QComboBox*& viewBox, QPushButton*& fitButton)
{
    auto* bar = new QHBoxLayout;
    viewBox = new QComboBox(owner);
    // The item order must match View's values, because the index is cast to View.
    viewBox->addItems({"XY", "XZ", "YZ", "Изометрия"});
    fitButton = new QPushButton("По размеру", owner);
    bar->addWidget(new QLabel("Вид:", owner));
    bar->addWidget(viewBox);
    bar->addWidget(fitButton);
    bar->addStretch();
    QObject::connect(viewBox, &QComboBox::currentIndexChanged, view, [view](int index) { view->setView(static_cast<kv::program::View>(index)); });
    // The button refits at the current size and view.
    QObject::connect(fitButton, &QPushButton::clicked, view, [view] { view->fit(); });
    return bar;
}
