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
#include <map>
#include <tuple>

namespace {

using kv::program::Segment;
using kv::program::Toolpath;

QRgb rgbOf(const std::array<std::uint8_t, 3>& rgb) { return qRgb(rgb[0], rgb[1], rgb[2]); }

// The distance from p to the segment a–b, in pixels.
double distanceTo(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double length2 = ab.x() * ab.x() + ab.y() * ab.y();
    const double t = length2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / length2, 0.0, 1.0) : 0.0;
    const QPointF nearest = a + ab * t;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

// Cuts a–b to the part inside `area` (Liang–Barsky); false when none is.
bool clip(QPointF& a, QPointF& b, const QRectF& area)
{
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    double t0 = 0, t1 = 1;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x() - area.left(), area.right() - a.x(), a.y() - area.top(), area.bottom() - a.y()};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    const QPointF from = a;
    a = from + QPointF(dx * t0, dy * t0);
    b = from + QPointF(dx * t1, dy * t1);
    return true;
}

}  // namespace

// The lines of one paint, gathered by pen so that each pen draws once.
class LineBatches {
public:
    using Pen = std::tuple<int, QRgb, bool>;  // order (rapids under moves under emphasis), colour, dashed

    QVector<QLineF>& of(int order, QRgb colour, bool dashed) { return batches_[Pen{order, colour, dashed}]; }

    void draw(QPainter& painter) const
    {
        for (const auto& [pen, lines] : batches_) {
            const auto& [order, colour, dashed] = pen;
            QPen drawn{QColor(colour)};
            drawn.setWidthF(order >= 2 ? 3 : 1.2);
            if (dashed) drawn.setStyle(Qt::DashLine);
            painter.setPen(drawn);
            painter.drawLines(lines);
        }
    }

private:
    std::map<Pen, QVector<QLineF>> batches_;
};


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
    std::vector<PathLayer> layers(1);
    layers[0].path = std::move(path);
    setLayers(std::move(layers));
}

void ToolpathView::setLayers(std::vector<PathLayer> layers)
{
    layers_ = std::move(layers);
    for (PathLayer& layer : layers_) std::sort(layer.emphasisedLines.begin(), layer.emphasisedLines.end());
    bounds_ = {};
    fit();
}

void ToolpathView::setView(kv::program::View view)
{
    view_ = view;
    fit();
}

std::array<double, 2> ToolpathView::projected(const std::array<float, 3>& p) const
{
    switch (view_) {
    case kv::program::View::XZ: return {p[0], p[2]};
    case kv::program::View::YZ: return {p[1], p[2]};
    case kv::program::View::Iso: return {(p[0] - p[1]) * 0.8660254037844386, (p[0] + p[1]) * 0.5 + p[2]};
    default: return {p[0], p[1]};
    }
}

ScreenProjection ToolpathView::projection() const
{
    // The view's two axes as sums of X, Y and Z.
    std::array<double, 3> across{1, 0, 0}, up{0, 1, 0};
    switch (view_) {
    case kv::program::View::XZ: up = {0, 0, 1}; break;
    case kv::program::View::YZ: across = {0, 1, 0}, up = {0, 0, 1}; break;
    case kv::program::View::Iso: across = {0.8660254037844386, -0.8660254037844386, 0}, up = {0.5, 0.5, 1}; break;
    default: break;
    }
    ScreenProjection p;
    for (std::size_t axis = 0; axis < 3; ++axis) p.x[axis] = across[axis] * scale_, p.y[axis] = -up[axis] * scale_;
    p.x0 = offset_.x(), p.y0 = offset_.y();
    return p;
}

QPointF ToolpathView::screenOf(const std::array<float, 3>& point) const { return projection()(point); }

QRectF ToolpathView::bounds()
{
    std::optional<QRectF>& known = bounds_[static_cast<std::size_t>(view_)];
    if (known) return *known;
    double minX = std::numeric_limits<double>::max(), minY = minX, maxX = -minX, maxY = -minX;
    const auto widen = [&](const std::array<float, 3>& point) {
        const auto [x, y] = projected(point);
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    };
    for (const PathLayer& layer : layers_) {
        if (layer.path.segments.empty()) continue;
        std::array<float, 3> from = layer.path.start;
        widen(from);
        for (const Segment& segment : layer.path.segments) {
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
    if (box.isNull()) return update();
    const double margin = 16;
    const double spanX = std::max(box.width(), 1e-6), spanY = std::max(box.height(), 1e-6);
    scale_ = std::max(1e-9, std::min((width() - 2 * margin) / spanX, (height() - 2 * margin) / spanY));
    offset_ = QPointF(width() / 2.0 - (box.left() + spanX / 2) * scale_, height() / 2.0 + (box.top() + spanY / 2) * scale_);
    update();
}

void ToolpathView::setChosenLine(int line)
{
    chosenLine_ = line;
    update();
}

void ToolpathView::drawLayer(LineBatches& batches, const PathLayer& layer, std::size_t index)
{
    const int width = this->width(), height = this->height();
    const QRectF area(0, 0, width, height);
    // Inked cells of 2 × 2 pixels: a line is drawn only where it inks a cell
    // not yet inked.
    const int columns = (width + 1) / 2, rows = (height + 1) / 2;
    const std::size_t cells = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    // Marks the cells along a–b (a–b lies in the view); true when one was
    // not marked before: the line shows something new.
    const auto inksNew = [&](QPointF a, QPointF b, std::size_t plane) {
        const double along = std::max(std::abs(b.x() - a.x()), std::abs(b.y() - a.y()));
        const int steps = std::clamp(static_cast<int>(std::ceil(along / 2)), 1, 1 << 14);
        const double stepX = (b.x() - a.x()) / steps, stepY = (b.y() - a.y()) / steps;
        std::uint8_t* marks = inked_.data() + plane * cells;
        bool fresh = false;
        double x = a.x() / 2, y = a.y() / 2;
        for (int k = 0; k <= steps; ++k, x += stepX / 2, y += stepY / 2) {
            const int column = std::clamp(static_cast<int>(x), 0, columns - 1), row = std::clamp(static_cast<int>(y), 0, rows - 1);
            std::uint8_t& mark = marks[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column)];
            fresh |= mark == 0;
            mark = 1;
        }
        return fresh;
    };
    const double sag = 0.5 / scale_;
    const ScreenProjection screen = projection();
    std::array<float, 3> from = layer.path.start;
    QPointF last = screen(from);
    for (const Segment& segment : layer.path.segments) {
        const bool chosen = index == 0 && chosenLine_ && segment.line == chosenLine_;
        const bool emphasised = chosen || std::binary_search(layer.emphasisedLines.begin(), layer.emphasisedLines.end(), segment.line);
        const bool rapid = segment.kind == Segment::Rapid;
        const auto lines = [&]() -> QVector<QLineF>& {
            const QRgb colour = chosen         ? qRgb(0, 0, 0)
                                : layer.colour ? layer.colour->rgb()
                                : rapid        ? rgbOf(kv::program::RapidColour)
                                               : rgbOf(kv::program::toolColour(segment.tool));
            return batches.of(emphasised ? 2 : rapid ? 0 : 1, colour, rapid);
        };
        const auto drawTo = [&](const std::array<float, 3>& point) {
            const QPointF next = screen(point);
            // Within a pixel of the last point drawn: joined to what follows.
            if (!emphasised && std::abs(next.x() - last.x()) < 1 && std::abs(next.y() - last.y()) < 1) return;
            QPointF a = last, b = next;
            last = next;
            const bool inside = a.x() >= 0 && a.y() >= 0 && b.x() >= 0 && b.y() >= 0 && a.x() < width && b.x() < width && a.y() < height &&
                                b.y() < height;
            if (!inside && !clip(a, b, area)) return;
            if (!inksNew(a, b, emphasised ? 1 : 0)) return;
            lines().push_back(QLineF(a, b));
            ++drawnSegments_;
        };
        bool walked = false;
        if (segment.isArc()) {
            // An arc whose circle is off the view, or within a pixel, is
            // followed to its end only.
            const std::size_t a = segment.plane == 18 ? 2 : segment.plane == 19 ? 1 : 0, b = segment.plane == 18 ? 0 : segment.plane == 19 ? 2 : 1;
            std::array<float, 3> centre = segment.end;
            centre[a] = segment.centre[0];
            centre[b] = segment.centre[1];
            const double radius = std::abs(from[a] - centre[a]) + std::abs(from[b] - centre[b]);
            const double reach = (1.5 * radius + std::abs(segment.end[3 - a - b] - from[3 - a - b])) * scale_ + 2;
            const QPointF c = screen(centre);
            if (reach > 2.5 && c.x() + reach >= 0 && c.x() - reach < width && c.y() + reach >= 0 && c.y() - reach < height) {
                Toolpath::walk(from, segment, 0.01, sag, drawTo);
                walked = true;
            }
        }
        if (!walked) drawTo(segment.end);
        from = segment.end;
    }
}

void ToolpathView::paintEvent(QPaintEvent*)
{
    if (!fitted_) fit();
    QPainter painter(this);
    drawnSegments_ = 0;
    inked_.assign(2 * static_cast<std::size_t>((width() + 1) / 2) * static_cast<std::size_t>((height() + 1) / 2), 0);
    LineBatches batches;
    for (std::size_t index = 0; index < layers_.size(); ++index) drawLayer(batches, layers_[index], index);
    // Smooth lines while they are few; a dense picture draws faster without.
    painter.setRenderHint(QPainter::Antialiasing, drawnSegments_ < 20000);
    batches.draw(painter);
}

void ToolpathView::resizeEvent(QResizeEvent*)
{
    fitted_ = false;
}

void ToolpathView::wheelEvent(QWheelEvent* event)
{
    if (!fitted_) fit();
    const double factor = std::pow(1.0015, event->angleDelta().y());
    const QPointF at = event->position();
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
    if (moved.manhattanLength() > 3) dragged_ = true;
    if (dragged_) {
        offset_ = offsetAtPress_ + moved;
        update();
    }
}

void ToolpathView::mouseReleaseEvent(QMouseEvent* event)
{
    if (dragged_) return;
    std::size_t layer = 0;
    const int line = lineAt(event->position(), &layer);
    if (line && onSegmentClicked) onSegmentClicked(line, layer);
}

int ToolpathView::lineAt(QPointF position, std::size_t* layerFound) const
{
    double best = 5;
    int line = 0;
    const ScreenProjection screen = projection();
    for (std::size_t index = 0; index < layers_.size(); ++index) {
        std::array<float, 3> from = layers_[index].path.start;
        for (const Segment& segment : layers_[index].path.segments) {
            QPointF last = screen(from);
            Toolpath::walk(from, segment, 0.01, 0.3 / scale_, [&](const std::array<float, 3>& point) {
                const QPointF next = screen(point);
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
    viewBox->addItems({"XY", "XZ", "YZ", "Изометрия"});
    fitButton = new QPushButton("По размеру", owner);
    bar->addWidget(new QLabel("Вид:", owner));
    bar->addWidget(viewBox);
    bar->addWidget(fitButton);
    bar->addStretch();
    QObject::connect(viewBox, &QComboBox::currentIndexChanged, view, [view](int index) { view->setView(static_cast<kv::program::View>(index)); });
    QObject::connect(fitButton, &QPushButton::clicked, view, [view] { view->fit(); });
    return bar;
}
