/*
 * Tests the File menu command that turns a chosen file into an update package. choose() queues
 * answers for the file dialogs in the order they open, first the source and then the target, with
 * nullopt standing for a cancelled dialog. OnConvertUpdateExecute uses up those answers, writes
 * the package, then reports through the status bar or through one message box. The tests check the
 * written package, the status text, the dialog titles and filters, the messages for refusals and
 * failures, and that cancelling leaves the folder untouched.
 */
#include "guifixture.h"
#include "update/updatepackage.h"

#include <QApplication>
#include <QLabel>

#include <filesystem>

namespace {

class MainWindowConvert : public MainWindowTest {
protected:
    TempDir files;
    void SetUp() override
    {
        MainWindowTest::SetUp();
        frm = openWindow();
    }
    // Each call adds one answer, so the source must be queued before the target.
    void choose(std::optional<std::string> path)
    {
        script.fileAnswers.push_back(path ? std::optional<QString>(QString::fromStdString(*path)) : std::nullopt);
    }
};

TEST_F(MainWindowConvert, ConvertsAPlainFile)
{
    writeFile(files.file("program.nc"), "G0");
    choose(files.file("program.nc"));
    choose(files.file("program.upd"));
    frm->convert().OnConvertUpdateExecute();
    EXPECT_TRUE(script.messages.empty());
    // The written file must pass the package check, which returns 1 here.
    EXPECT_EQ(kv::CheckUpdatePackage(files.file("program.upd")), 1);
    // The second status bar panel gives the target path and its size in bytes, followed by "Б".
    EXPECT_EQ(frm->sbrMain[1]->text().toStdString(), "Записано: " + files.file("program.upd") + ", " +
                                                         std::to_string(std::filesystem::file_size(files.file("program.upd"))) + " Б");
    ASSERT_EQ(script.fileRequests.size(), 2u);
    EXPECT_EQ(script.fileRequests[0].title, "Конвертировать");
    EXPECT_EQ(script.fileRequests[0].filter, "All files|*.*");
    EXPECT_EQ(script.fileRequests[1].title, "Конвертировать в ...");
    EXPECT_EQ(script.fileRequests[1].filter, "Update files|*.upd|All files|*.*");
    EXPECT_EQ(script.fileRequests[1].defaultSuffix, "upd");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(MainWindowConvert, RefusalsAndFailures)
{
    // The first case expects this file to be refused as already prepared.
    writeFile(files.file("done.upd"), "\xB4\xA9\xAA\xAF\xBB\xBE\xAB\xBA rest");
    writeFile(files.file("program.nc"), "G0");
    const struct {
        std::optional<std::string> source;
        std::optional<std::string> target;
        const char* text;
        const char* caption;
    } cases[] = {
        {files.file("done.upd"), std::nullopt, "Файл уже подготовлен для обновления!", "Внимание"},
        {files.file("missing.nc"), std::nullopt, "Ошибка загрузки файла!", "Ошибка"},
        {files.file("program.nc"), files.file("no-folder/p.upd"), "Ошибка при конвертации!", "Ошибка"},
        {files.file("program.nc"), files.file("program.nc"), "Ошибка при конвертации!", "Ошибка"},
    };
    // Messages are cleared on each pass, so each case must produce exactly one message of its own.
    for (const auto& c : cases) {
        script.messages.clear();
        choose(c.source);
        // A target is queued only for cases that get as far as the save dialog; the first two stop
        // before it.
        if (c.target) choose(c.target);
        frm->convert().OnConvertUpdateExecute();
        ASSERT_EQ(script.messages.size(), 1u) << c.text;
        EXPECT_EQ(script.messages[0].text, c.text);
        EXPECT_EQ(script.messages[0].caption, c.caption);
    }
    // Converting onto the source itself fails without overwriting it.
    EXPECT_EQ(readFile(files.file("program.nc")), "G0");
}

TEST_F(MainWindowConvert, CancellingEitherDialogDoesNothing)
{
    writeFile(files.file("program.nc"), "G0");
    // The first run cancels the source dialog; the second picks a source and cancels the target
    // dialog.
    choose(std::nullopt);
    frm->convert().OnConvertUpdateExecute();
    choose(files.file("program.nc"));
    choose(std::nullopt);
    frm->convert().OnConvertUpdateExecute();
    EXPECT_TRUE(script.messages.empty());
    // The folder still holds only program.nc, so neither cancelled run wrote anything.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.path()), {}), 1);
}

}  // namespace
