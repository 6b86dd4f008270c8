// A part program's text as rows of a list, one a line, numbered: only the
// rows on screen are made into text, so a program of a million lines shows
// at once. Control characters are shown, long lines cut.
#pragma once

#include <QAbstractListModel>

#include <cstdint>
#include <string>
#include <vector>

class ProgramLines : public QAbstractListModel {
public:
    explicit ProgramLines(std::string text, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<std::uint32_t> starts_;  // where each line begins
};
