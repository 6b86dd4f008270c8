/*
 * Paints ProgramLines as a list of rows of one fixed height in a fixed-width font. The vertical
 * scroll bar counts rows rather than pixels, so its value is the first row in sight. Clicks and
 * keys both go through choose, which clamps the row, repaints and reports the new current row.
 * Resizes recompute the scroll ranges.
 */
#include "app/dialogs/programtextview.h"

#include "app/dialogs/programlines.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

ProgramTextView::ProgramTextView(ProgramLines& lines, QWidget* parent) : QAbstractScrollArea(parent), lines_(lines)
{
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setSingleStep(fontMetrics().horizontalAdvance('0'));
    updateScrollBars();
}

// Rows are the font height plus two pixels of spacing.
int ProgramTextView::rowHeight() const { return fontMetrics().height() + 2; }

// visibleRows is at least one, so paging and centring still move when the viewport is shorter than
// a row.
int ProgramTextView::visibleRows() const { return std::max(1, viewport()->height() / rowHeight()); }

void ProgramTextView::updateScrollBars()
{
    // The range ends where the last row reaches the bottom: 100 rows with 20 visible gives 0..80.
    verticalScrollBar()->setRange(0, std::max(0, lines_.rows() - visibleRows()));
    verticalScrollBar()->setPageStep(visibleRows());
    // This range is in pixels: the widest row in digit widths plus one, less the viewport width.
    const int wide = fontMetrics().horizontalAdvance('0') * (lines_.widestRow() + 1);
    horizontalScrollBar()->setRange(0, std::max(0, wide - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
}

QRect ProgramTextView::rowRect(int row) const
{
    return QRect(0, (row - verticalScrollBar()->value()) * rowHeight(), viewport()->width(), rowHeight());
}

void ProgramTextView::setCurrentRow(int row)
{
    if (row < 0 || row >= lines_.rows()) return;
    // This aims to put the row in the middle; near either end the scroll bar clamps the value to
    // its range.
    verticalScrollBar()->setValue(row - visibleRows() / 2);
    choose(row);
}

void ProgramTextView::choose(int row)
{
    // Keys can step past either end, so the row is clamped to 0..rows-1. Only a real change
    // repaints and calls the callback.
    row = std::clamp(row, 0, lines_.rows() - 1);
    if (row == current_) return;
    current_ = row;
    viewport()->update();
    if (onCurrentRowChanged) onCurrentRowChanged(row);
}

void ProgramTextView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int first = verticalScrollBar()->value(), height = rowHeight();
    // Text starts four pixels in, shifted left by the horizontal scroll.
    const int left = 4 - horizontalScrollBar()->value();
    // Rows are fetched from the first visible one until the viewport is full. Because they come in
    // order, ProgramLines can go on from the row it found last.
    for (int row = first; row < lines_.rows() && (row - first) * height < viewport()->height(); ++row) {
        const QRect place = rowRect(row);
        if (row == current_) {
            painter.fillRect(place, palette().highlight());
            painter.setPen(palette().highlightedText().color());
        } else {
            painter.setPen(palette().text().color());
        }
        painter.drawText(place.adjusted(left, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines_.row(row));
    }
}

void ProgramTextView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || lines_.rows() == 0) return;
    // The row under the pointer is the first visible row plus the whole row heights above the
    // click.
    const int row = verticalScrollBar()->value() + static_cast<int>(event->position().y()) / rowHeight();
    if (row < lines_.rows()) choose(row);
}

void ProgramTextView::keyPressEvent(QKeyEvent* event)
{
    if (lines_.rows() == 0) return QAbstractScrollArea::keyPressEvent(event);
    // With no current row yet, the keys count from the top visible row.
    int row = current_ < 0 ? verticalScrollBar()->value() : current_;
    switch (event->key()) {
    case Qt::Key_Up: --row; break;
    case Qt::Key_Down: ++row; break;
    case Qt::Key_PageUp: row -= visibleRows(); break;
    case Qt::Key_PageDown: row += visibleRows(); break;
    case Qt::Key_Home: row = 0; break;
    case Qt::Key_End: row = lines_.rows() - 1; break;
    default: return QAbstractScrollArea::keyPressEvent(event);
    }
    choose(row);
    // The current row kept in sight.
    const int first = verticalScrollBar()->value();
    if (current_ < first) verticalScrollBar()->setValue(current_);
    if (current_ >= first + visibleRows()) verticalScrollBar()->setValue(current_ - visibleRows() + 1);
}

void ProgramTextView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}
