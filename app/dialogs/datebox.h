// A date box for a filter: empty ("все") until a date is chosen, a
// calendar that opens at today or at the date chosen, and a typed date
// taken as ДД.ММ.ГГГГ or ГГГГ-ММ-ДД.
#pragma once

#include <QDate>
#include <QWidget>

class QCalendarWidget;
class QLineEdit;
class QToolButton;

class TDateBox : public QWidget {
    Q_OBJECT
public:
    explicit TDateBox(QWidget* parent = nullptr);

    // The date chosen; null for none.
    QDate date() const { return date_; }
    void setDate(const QDate& date);
    // The chosen date as YYYY-MM-DD, or empty for no bound.
    QString bound() const { return date_.isValid() ? date_.toString(Qt::ISODate) : QString(); }

    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* calendarButton() const { return button_; }
    QCalendarWidget* calendarWidget() const { return calendar_; }

signals:
    void dateChanged(const QDate& date);

private:
    // Takes the typed text when it is a date, or empty for none.
    void takeTypedText();
    // Shows the chosen date as ДД.ММ.ГГГГ (or nothing).
    void showDate();
    void openCalendar();

    QLineEdit* edit_;
    QToolButton* button_;
    QCalendarWidget* calendar_;
    QDate date_;
};
