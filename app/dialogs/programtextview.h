// A program's text on screen, a row a line, as long as the program is: only
// the rows in sight are asked for and painted, and nothing is kept a row.
// A click (or the arrow keys) makes a row the current one.
#pragma once

#include <QAbstractScrollArea>

#include <functional>

class ProgramLines;

class ProgramTextView : public QAbstractScrollArea {
public:
    explicit ProgramTextView(ProgramLines& lines, QWidget* parent = nullptr);
    // The current row, from 0; -1: none.
    int currentRow() const { return current_; }
    // Makes `row` current and brings it to the middle of the view.
    void setCurrentRow(int row);
    // Where `row` is in the viewport now.
    QRect rowRect(int row) const;

    std::function<void(int row)> onCurrentRowChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void choose(int row);
    void updateScrollBars();
    int rowHeight() const;
    int visibleRows() const;

    ProgramLines& lines_;
    int current_ = -1;
};
