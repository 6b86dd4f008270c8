/*
 * A line edit, a drop-down button and a popup calendar make one date field whose value, date_, is
 * null for no date. Typing updates date_ only when the text is empty or parses as a whole date,
 * and finishing the edit rewrites the text from date_, so a half-typed entry snaps back to the
 * last good date. A pick in the calendar hides it and goes through setDate. dateChanged is emitted
 * only when date_ really changes.
 */
#include "app/dialogs/datebox.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

namespace {

QDate typedDate(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Formats are tried in order and the first valid parse wins. For example, "5.3.2024" fails
    // dd.MM.yyyy and is taken by d.M.yyyy. Text that fits none gives a null date.
    for (const char* format : {"dd.MM.yyyy", "d.M.yyyy", "yyyy-MM-dd", "yyyy-M-d"}) {
        const QDate date = QDate::fromString(trimmed, format);
        if (date.isValid()) return date;
    }
    return {};
}

}  // namespace

TDateBox::TDateBox(QWidget* parent) : QWidget(parent)
{
    edit_ = new QLineEdit(this);
    edit_->setPlaceholderText("все");
    edit_->setToolTip("ДД.ММ.ГГГГ или ГГГГ-ММ-ДД; пусто — все даты");
    // The field is wide enough for a dd.MM.yyyy date with a digit to spare, plus padding.
    edit_->setMinimumWidth(edit_->fontMetrics().horizontalAdvance("00.00.00000") + 12);
    button_ = new QToolButton(this);
    button_->setArrowType(Qt::DownArrow);
    button_->setToolTip("Календарь");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(edit_, 1);
    layout->addWidget(button_);
    setFocusProxy(edit_);

    calendar_ = new QCalendarWidget(this);
    // As a popup window the calendar floats over the dialog rather than taking space in the
    // layout.
    calendar_->setWindowFlag(Qt::Popup);
    calendar_->setGridVisible(true);
    calendar_->hide();

    connect(edit_, &QLineEdit::textEdited, this, [this] { takeTypedText(); });
    connect(edit_, &QLineEdit::editingFinished, this, [this] { showDate(); });
    connect(button_, &QToolButton::clicked, this, [this] { openCalendar(); });
    connect(calendar_, &QCalendarWidget::clicked, this, [this](const QDate& date) {
        calendar_->hide();
        setDate(date);
    });
    connect(calendar_, &QCalendarWidget::activated, this, [this](const QDate& date) {
        calendar_->hide();
        setDate(date);
    });
}

void TDateBox::setDate(const QDate& date)
{
    // Any invalid date is normalised to the null QDate, so clearing twice compares equal and emits
    // nothing the second time.
    const QDate chosen = date.isValid() ? date : QDate();
    const bool changed = chosen != date_;
    date_ = chosen;
    showDate();
    if (changed) emit dateChanged(date_);
}

void TDateBox::takeTypedText()
{
    const QString text = edit_->text().trimmed();
    const QDate date = typedDate(text);
    // A date on its way keeps the one before until it is whole.
    if (!text.isEmpty() && !date.isValid()) return;
    const bool changed = date != date_;
    date_ = date;
    if (changed) emit dateChanged(date_);
}

void TDateBox::showDate()
{
    const QString shown = date_.isValid() ? date_.toString("dd.MM.yyyy") : QString();
    // The text is set only when it differs, so the cursor is not disturbed when the edit already
    // shows the date.
    if (edit_->text() != shown) edit_->setText(shown);
}

void TDateBox::openCalendar()
{
    // With no date chosen, the calendar opens on today without choosing it.
    const QDate at = date_.isValid() ? date_ : QDate::currentDate();
    calendar_->setSelectedDate(at);
    calendar_->setCurrentPage(at.year(), at.month());
    calendar_->adjustSize();
    // The calendar sits just under the widget's bottom-left corner, in screen coordinates.
    calendar_->move(mapToGlobal(QPoint(0, height())));
    calendar_->show();
    calendar_->setFocus();
}
