#include "app/dialogs/frmpreview.h"

#include "program/pathpicture.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <limits>

namespace {

QColor colourOf(const std::array<std::uint8_t, 3>& rgb) { return QColor(rgb[0], rgb[1], rgb[2]); }

// The distance from p to the segment a–b, in pixels.
double distanceTo(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double length2 = ab.x() * ab.x() + ab.y() * ab.y();
    const double t = length2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / length2, 0.0, 1.0) : 0.0;
    const QPointF nearest = a + ab * t;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

}  // namespace

ToolpathView::ToolpathView(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
    setMouseTracking(false);
    QPalette shade = palette();
    shade.setColor(QPalette::Window, Qt::white);
    setPalette(shade);
    setAutoFillBackground(true);
}

void ToolpathView::setPath(kv::program::Toolpath path)
{
    path_ = std::move(path);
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

QPointF ToolpathView::screenOf(const std::array<float, 3>& point) const
{
    const auto [x, y] = projected(point);
    return {offset_.x() + x * scale_, offset_.y() - y * scale_};
}

void ToolpathView::fit()
{
    double minX = std::numeric_limits<double>::max(), minY = minX, maxX = -minX, maxY = -minX;
    std::array<float, 3> from = path_.start;
    for (const auto& segment : path_.segments) {
        for (const auto& point : kv::program::Toolpath::points(from, segment, 0.2)) {
            const auto [x, y] = projected(point);
            minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
        from = segment.end;
    }
    if (path_.segments.empty()) return;
    const double margin = 16;
    const double spanX = std::max(maxX - minX, 1e-6), spanY = std::max(maxY - minY, 1e-6);
    scale_ = std::min((width() - 2 * margin) / spanX, (height() - 2 * margin) / spanY);
    offset_ = QPointF(width() / 2.0 - (minX + spanX / 2) * scale_, height() / 2.0 + (minY + spanY / 2) * scale_);
    update();
}

void ToolpathView::setChosenLine(int line)
{
    chosenLine_ = line;
    update();
}

void ToolpathView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawnSegments_ = 0;
    std::array<float, 3> from = path_.start;
    // A segment shorter than a pixel joins the next one drawn, so a long
    // program draws no more than the picture can show.
    QPointF pending = screenOf(from);
    for (const auto& segment : path_.segments) {
        const bool chosen = chosenLine_ && segment.line == chosenLine_;
        const bool rapid = segment.kind == kv::program::Segment::Rapid;
        QPen pen(chosen ? QColor(Qt::black) : rapid ? colourOf(kv::program::RapidColour) : colourOf(kv::program::toolColour(segment.tool)));
        pen.setWidthF(chosen ? 3 : 1.2);
        if (rapid) pen.setStyle(Qt::DashLine);
        painter.setPen(pen);
        const auto points = kv::program::Toolpath::points(from, segment, 0.03);
        QPointF last = pending;
        for (std::size_t k = 1; k < points.size(); ++k) {
            const QPointF next = screenOf(points[k]);
            if (!chosen && std::hypot(next.x() - last.x(), next.y() - last.y()) < 1 && k + 1 < points.size()) continue;
            painter.drawLine(last, next);
            ++drawnSegments_;
            last = next;
        }
        pending = last;
        from = segment.end;
    }
}

void ToolpathView::wheelEvent(QWheelEvent* event)
{
    const double factor = std::pow(1.0015, event->angleDelta().y());
    const QPointF at = event->position();
    offset_ = at + (offset_ - at) * factor;
    scale_ *= factor;
    update();
}

void ToolpathView::mousePressEvent(QMouseEvent* event)
{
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
    const int line = lineAt(event->position());
    if (line && onSegmentClicked) onSegmentClicked(line);
}

int ToolpathView::lineAt(QPointF position) const
{
    double best = 5;
    int line = 0;
    std::array<float, 3> from = path_.start;
    for (const auto& segment : path_.segments) {
        const auto points = kv::program::Toolpath::points(from, segment, 0.1);
        for (std::size_t k = 1; k < points.size(); ++k) {
            const double d = distanceTo(position, screenOf(points[k - 1]), screenOf(points[k]));
            if (d < best) best = d, line = segment.line;
        }
        from = segment.end;
    }
    return line;
}

TfrmPreview::TfrmPreview(QWidget* parent, const QString& title, const std::string& text, const kv::program::MachineSettings& machine)
    : QDialog(parent)
{
    setWindowTitle("Просмотр: " + title);
    kv::program::Toolpath path;
    const kv::program::Facts facts = kv::program::programFacts(text, machine, nullptr, &path);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    cbxView = new QComboBox;
    cbxView->addItems({"XY", "XZ", "YZ", "Изометрия"});
    btnFit = new QPushButton("По размеру");
    bar->addWidget(new QLabel("Вид:"));
    bar->addWidget(cbxView);
    bar->addWidget(btnFit);
    bar->addStretch();
    layout->addLayout(bar);
    auto* split = new QSplitter;
    viewPath = new ToolpathView;
    memText = new QPlainTextEdit;
    memText->setReadOnly(true);
    memText->setLineWrapMode(QPlainTextEdit::NoWrap);
    memText->setPlainText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    split->addWidget(viewPath);
    split->addWidget(memText);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);
    QStringList lines;
    for (const std::string& line : kv::program::factsText(facts)) lines << QString::fromStdString(line);
    lblFacts = new QLabel(lines.join('\n'));
    lblFacts->setTextFormat(Qt::PlainText);
    lblFacts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lblFacts);
    resize(1000, 640);
    viewPath->setPath(std::move(path));
    connect(cbxView, &QComboBox::currentIndexChanged, this, [this](int index) { viewPath->setView(static_cast<kv::program::View>(index)); });
    connect(btnFit, &QPushButton::clicked, this, [this] { viewPath->fit(); });
    connect(memText, &QPlainTextEdit::cursorPositionChanged, this, [this] { viewPath->setChosenLine(memText->textCursor().blockNumber() + 1); });
    viewPath->onSegmentClicked = [this](int line) { showBlockOfLine(line); };
}

void TfrmPreview::showBlockOfLine(int line)
{
    const QTextBlock block = memText->document()->findBlockByNumber(line - 1);
    if (!block.isValid()) return;
    QTextCursor cursor(block);
    cursor.select(QTextCursor::LineUnderCursor);
    memText->setTextCursor(cursor);
    memText->centerCursor();
}
