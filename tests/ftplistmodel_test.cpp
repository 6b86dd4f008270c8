// The remote file list's rows and model: the listing's order, what each
// column and style shows, look-alike names kept apart, and captions edited
// the way an operator edits them.
#include "app/ftplistview.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTreeView>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace {

struct RowCase {
    const char* caption;
    const char* size;
    FtpListRows::Image image;
    std::string serverName;
    bool link;
};

// Two rows show the same caption: the server listed one name in UTF-8 and
// one in code page 1251, and each keeps its own bytes.
const RowCase listing[] = {
    {"zeta.nc", "120", FtpListRows::File, "", false},
    {"nested", "Каталог", FtpListRows::Directory, "", false},
    {"Пр.nc", "14", FtpListRows::File, "\xCF\xF0.nc", false},
    {"Пр.nc", "5", FtpListRows::File, "Пр.nc", false},
    {"to-folder", "9", FtpListRows::File, "", true},
    {"", "", FtpListRows::File, "", false},
    {"alpha.nc", "1", FtpListRows::File, "", false},
};

class FtpListViewRows : public ::testing::Test {
protected:
    TFtpListView view;

    void SetUp() override
    {
        FtpListRows rows;
        for (const RowCase& row : listing) rows.add(row.caption, row.size, row.image, row.serverName, row.link);
        view.setRows(std::move(rows));
        view.resize(640, 480);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    QAbstractItemView* shown() const { return qobject_cast<QAbstractItemView*>(view.currentWidget()); }
};

TEST_F(FtpListViewRows, ShowTheListingInItsOrderInEveryStyle)
{
    for (auto style : {TFtpListView::vsIcon, TFtpListView::vsSmallIcon, TFtpListView::vsList, TFtpListView::vsReport}) {
        SCOPED_TRACE(style);
        view.setViewStyle(style);
        QApplication::processEvents();
        ASSERT_EQ(view.count(), static_cast<int>(std::size(listing)));
        for (int row = 0; row < view.count(); ++row) {
            const RowCase& expected = listing[row];
            EXPECT_EQ(view.caption(row), QString::fromUtf8(expected.caption)) << "no sorting: row " << row;
            EXPECT_EQ(view.sizeText(row), QString::fromUtf8(expected.size));
            EXPECT_EQ(view.description(row), "");
            EXPECT_EQ(view.image(row), static_cast<TFtpListView::Image>(expected.image));
            EXPECT_EQ(view.isLink(row), expected.link);
            EXPECT_EQ(view.serverName(row).toStdString(), expected.serverName);
            EXPECT_FALSE(view.model()->data(view.model()->index(row, 0), Qt::DecorationRole).isNull());
            if (row > 0 && row != 5) {  // the row without a name has no room to click on
                const QRect place = shown()->visualRect(view.model()->index(row, 0));
                ASSERT_TRUE(place.isValid());
                QTest::mouseClick(shown()->viewport(), Qt::LeftButton, {}, place.center());
                EXPECT_EQ(view.selected(), row);
            }
        }
    }
    EXPECT_EQ(view.model()->headerData(0, Qt::Horizontal).toString(), "Имя");
    EXPECT_EQ(view.model()->headerData(1, Qt::Horizontal).toString(), "Размер");
    EXPECT_EQ(view.model()->headerData(2, Qt::Horizontal).toString(), "Описание");
}

// F2, a new name and Enter: the row asks for the typed name from then on;
// typed back to the listed caption, it names the listed file again.
TEST_F(FtpListViewRows, AnEditedCaptionNamesWhatWasTyped)
{
    QSignalSpy edited(&view, &TFtpListView::captionEdited);
    const auto rename = [this](int row, const QString& text) {
        view.select(row);
        shown()->setCurrentIndex(view.model()->index(row, 0));
        shown()->setFocus();
        QTest::keyClick(shown(), Qt::Key_F2);
        auto* editor = shown()->viewport()->findChild<QLineEdit*>();
        ASSERT_TRUE(editor) << "F2 opens an editor on the caption";
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        editor->insert(text);  // typed, Cyrillic included
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();  // the delegate commits on its next turn
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    rename(2, "renamed.nc");
    EXPECT_EQ(view.caption(2), "renamed.nc");
    EXPECT_EQ(view.serverName(2), QByteArray()) << "the typed name, not the listed bytes";
    EXPECT_EQ(view.caption(3), "Пр.nc") << "the look-alike row is untouched";
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited[0][0].toInt(), 2);
    rename(2, "Пр.nc");
    EXPECT_EQ(view.serverName(2).toStdString(), "\xCF\xF0.nc");
}

TEST_F(FtpListViewRows, ANewListingAndClearReplaceEverything)
{
    view.model()->setData(view.model()->index(0, 0), "edited");
    FtpListRows next;
    next.add("only.nc", "3", FtpListRows::File);
    view.setRows(std::move(next));
    ASSERT_EQ(view.count(), 1);
    EXPECT_EQ(view.caption(0), "only.nc") << "an edit belongs to the listing it was made in";
    view.addItem("added.nc", "4", TFtpListView::imgFile);
    EXPECT_EQ(view.caption(1), "added.nc");
    view.clear();
    EXPECT_EQ(view.count(), 0);
    EXPECT_EQ(view.selected(), -1);
}

}  // namespace

// The names' column is as wide as the names it shows, within bounds.
TEST(FtpListViewColumns, TheNamesColumnFitsItsNames)
{
    TFtpListView view;
    view.resize(1000, 480);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* report = qobject_cast<QTreeView*>(view.currentWidget());
    ASSERT_NE(report, nullptr);
    const struct {
        const char* name;
        bool wider;
    } cases[] = {{"O1.nc", false}, {"Сверловка плиты корпуса редуктора.nc", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpListRows rows;
        rows.add(c.name, "1", FtpListRows::File, "", false);
        view.setRows(std::move(rows));
        QApplication::processEvents();
        const int needed = report->fontMetrics().horizontalAdvance(QString::fromUtf8(c.name)) + report->iconSize().width();
        if (c.wider)
            EXPECT_GE(report->columnWidth(0), needed);
        else
            EXPECT_EQ(report->columnWidth(0), 150);
        EXPECT_EQ(view.model()->data(view.model()->index(0, 0), Qt::ToolTipRole).toString(), QString::fromUtf8(c.name));
    }
}
