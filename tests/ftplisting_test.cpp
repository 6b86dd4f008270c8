/*
 * Tests the FTP listing pipeline: parseListLine turns one line of a Unix ls style, DOS style or
 * fact-list listing into an FtpEntry, and parseListing and ListingLineSplitter apply it to whole
 * or chunked replies. ListingDocumentWriter turns entries into XML that TXmlDocument reads back.
 * FtpNameCodec maps between server bytes and UTF-8 display names. The codec keeps state: names
 * registered between beginListing and endListing decide how later toServer and pathToServer calls
 * encode, and folderChanged or reset clear that state.
 */
#include "ftp/ftplisting.h"
#include "ftp/ftpnames.h"
#include "ftp/xmldocument.h"

#include <gtest/gtest.h>

namespace {

using Kind = kv::FtpEntry::Kind;

// Size is kept as text and is expected empty for directories even where the line shows 4096.
// Links, character devices and pipes all count as File. The device size "4,  64" comes back with
// its blanks collapsed. Names keep inner and leading runs of blanks and any date-like text after
// the real date, while a trailing CR is dropped.
TEST(ListingParser, LinesFromRealServers)
{
    // One expected result per server line; a null-free empty size string means the parser reports
    // no size.
    const struct {
        const char* line;
        Kind kind;
        const char* name;
        const char* size;
    } cases[] = {
        // vsftpd, proftpd, busybox: Unix ls style
        {"-rw-r--r--    1 0        0            1234 Jan 05 12:30 program.nc", Kind::File, "program.nc", "1234"},
        {"drwxr-xr-x    2 1000     1000         4096 Mar 14  2021 work", Kind::Directory, "work", ""},
        {"-rw-r--r--   1 tech     users          17 Dec  1 09:05 name with  spaces.nc", Kind::File,
         "name with  spaces.nc", "17"},
        {"lrwxrwxrwx    1 root     root            7 Jun  1  2020 current -> release", Kind::File, "current", "7"},
        {"crw-rw----    1 root     dialout   4,  64 Jan  1  1970 ttyS0", Kind::File, "ttyS0", "4, 64"},
        {"prw-r--r--    1 root     root            0 Feb 29 23:59 fifo", Kind::File, "fifo", "0"},
        {"-rw-r--r-- 1 owner 99 Apr 30 07:00 no-group.nc", Kind::File, "no-group.nc", "99"},
        {"-rw-r--r--    1 0        0              10 Jan 05 12:30 Jan 05 12:30 dated\r", Kind::File,
         "Jan 05 12:30 dated", "10"},
        // an owner named like a month, a numeric group and a four-digit size
        {"-rw-r--r--    1 may      100          1234 Jan 05 12:30 program.nc", Kind::File, "program.nc", "1234"},
        {"-rw-r--r--    1 jun      2020         2021 Mar 14  2021 owner.nc", Kind::File, "owner.nc", "2021"},
        // ISO dates and month names in other languages
        {"-rw-r--r--    1 tech     users         512 2026-01-05 12:30 iso.nc", Kind::File, "iso.nc", "512"},
        {"drwxr-xr-x    2 tech     users        4096 2026-01-05 12:30:59 iso dir", Kind::Directory, "iso dir", ""},
        {"-rw-r--r--    1 tech     users          77 янв  5 12:30 русский.nc", Kind::File, "русский.nc", "77"},
        {"-rw-r--r--    1 tech     users          78 Mär 05  2024 deutsch.nc", Kind::File, "deutsch.nc", "78"},
        {"-rw-r--r--    1 tech     users          79 5 déc. 12:30 français.nc", Kind::File, "français.nc", "79"},
        // a name of blanks is a name
        {"-rw-r--r--    1 tech     users           3 Jan 05 12:30    ", Kind::File, "   ", "3"},
        // IIS / DOS style
        {"01-15-24  10:30AM       <DIR>          Programs", Kind::Directory, "Programs", ""},
        {"2026-01-15  22:30            42 iso dos.nc", Kind::File, "iso dos.nc", "42"},
        {"01-15-2024  22:30            123456 part one.nc", Kind::File, "part one.nc", "123456"},
    };
    for (const auto& c : cases) {
        const auto entry = kv::parseListLine(c.line);
        ASSERT_TRUE(entry) << c.line;
        // The link flag is expected exactly when the mode string starts with 'l', so only the
        // symlink case sets it.
        EXPECT_EQ(entry->link, c.line[0] == 'l') << c.line;
        EXPECT_EQ(entry->kind, c.kind) << c.line;
        EXPECT_EQ(entry->name, c.name) << c.line;
        EXPECT_EQ(entry->size, c.size) << c.line;
    }
}

TEST(ListingParser, LinesThatNameNoEntry)
{
    // The last line looks complete but ends at the time with no name, unlike the blank-name case
    // above, which still yields an entry.
    for (const char* line : {"total 48", "", "\r", "garbage line", "-rw-r--r-- 1 a b 10 Jan 05 12:30"})
        EXPECT_FALSE(kv::parseListLine(line)) << line;
}

TEST(ListingParser, MachineListing)
{
    const std::string reply =
        "type=cdir;perm=el; /home\r\n"
        "type=pdir;perm=el; /\r\n"
        "type=dir;modify=20240101000000;perm=el; sub dir\r\n"
        "type=file;size=42;modify=20240101000000; a;b.nc\r\n"
        "Type=OS.unix=symlink;Size=7; link\r\n";
    // True selects the fact-list format. The cdir and pdir lines are dropped, so five lines give
    // three entries. Fact names match without regard to case (Type, Size). The name is taken after
    // the blank that ends the facts, so a semicolon inside it survives. OS.unix=symlink gives a
    // File with link set and its size kept.
    const auto entries = kv::parseListing(reply, true);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, Kind::Directory);
    EXPECT_EQ(entries[0].name, "sub dir");
    EXPECT_EQ(entries[1].name, "a;b.nc");
    EXPECT_EQ(entries[1].size, "42");
    EXPECT_EQ(entries[2].kind, Kind::File);
    EXPECT_EQ(entries[2].size, "7");
    EXPECT_TRUE(entries[2].link);
    EXPECT_FALSE(entries[1].link);
}

// Lines cut anywhere across the pieces of a reply give the same entries.
TEST(ListingParser, PiecesOfAReplyGiveTheWholeListing)
{
    const std::string reply =
        "-rw-r--r-- 1 a b 10 Jan 05 12:30 one.nc\r\n"
        "drwxr-xr-x 2 a b 4096 Jan 05 12:30 two\r\n"
        "-rw-r--r-- 1 a b 3 Jan 05 12:30 three";
    // Tries every piece length from one byte to the whole reply, so line ends and CR/LF pairs fall
    // across piece borders.
    for (std::size_t piece = 1; piece <= reply.size(); ++piece) {
        std::vector<std::string> names;
        // False selects list-style parsing; the callback receives each parsed entry as it
        // completes.
        kv::ListingLineSplitter splitter(false, [&](kv::FtpEntry&& entry) { names.push_back(entry.name); });
        for (std::size_t at = 0; at < reply.size(); at += piece) splitter.feed(std::string_view(reply).substr(at, piece));
        // The last line has no line end, so only finish() emits "three".
        splitter.finish();
        EXPECT_EQ(names, (std::vector<std::string>{"one.nc", "two", "three"})) << piece;
    }
}

TEST(ListingParser, DotEntriesAreLeftOut)
{
    const auto entries = kv::parseListing(
        "drwxr-xr-x 2 a b 4096 Jan 05 12:30 .\n"
        "drwxr-xr-x 2 a b 4096 Jan 05 12:30 ..\n"
        "-rw-r--r-- 1 a b 1 Jan 05 12:30 .hidden\n",
        false);
    // Only "." and ".." are left out; other names starting with a dot are kept.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, ".hidden");
}

TEST(ListingDocument, StaysWellFormedWhateverANameHolds)
{
    kv::FtpNameCodec names;
    names.beginListing();
    const std::string rawDir = "tab\tand\x01" "control";
    kv::ListingDocumentWriter writer;
    // The entry carries the display name from addListed; the second argument is the raw server
    // name.
    writer.add({Kind::File, names.addListed("<a & \"b\" 'c'>"), "1"}, "<a & \"b\" 'c'>");
    writer.add({Kind::Directory, names.addListed(rawDir), ""}, rawDir);
    writer.add({Kind::File, names.addListed("]]>"), "<2>\x01"}, "]]>");
    names.endListing();
    kv::TXmlDocument xml;
    ASSERT_TRUE(xml.LoadXml(writer.finish()));
    auto node = xml.FirstChild();
    EXPECT_EQ(node.Tag(), "file");
    // A file node keeps its name in a name child, whereas the dir node below holds the name as its
    // own content.
    EXPECT_EQ(node.ChildContent("name"), "<a & \"b\" 'c'>");
    node = node.NextSibling();
    EXPECT_EQ(node.Tag(), "dir");
    // The tab and the \x01 byte each come back as a distinct three-byte sequence, so the XML stays
    // well formed.
    EXPECT_EQ(node.Content(), "tab\xE2\x90\x89" "and\xE2\x90\x81" "control");
    // toServer restores the raw bytes because the name was registered in the listing.
    EXPECT_EQ(names.toServer(std::string(node.Content())), rawDir) << "the name goes back as it came";
    node = node.NextSibling();
    EXPECT_EQ(node.ChildContent("name"), "]]>");
    // The size text is escaped and its control byte mapped in the same way.
    EXPECT_EQ(node.ChildContent("size"), "<2>\xE2\x90\x81");
}

TEST(NameCodec, NamesGoBackAsTheyCame)
{
    kv::FtpNameCodec names;
    // With no listing seen yet, names are sent unchanged.
    EXPECT_EQ(names.toServer("Программа.nc"), "Программа.nc") << "UTF-8 until the server shows otherwise";
    const std::string cp1251 = "\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0.nc";
    names.beginListing();
    // A listed code page 1251 name is shown as UTF-8, and the codec switches to that code page.
    EXPECT_EQ(names.addListed(cp1251), "Программа.nc");
    names.endListing();
    EXPECT_EQ(names.toServer("Программа.nc"), cp1251);
    EXPECT_EQ(names.toServer("Новый.nc"), "\xCD\xEE\xE2\xFB\xE9.nc") << "a new name follows the server's code page";
    EXPECT_EQ(names.toServer("日本.nc"), "日本.nc") << "what code page 1251 cannot hold goes as UTF-8";
    // After reset, setServerUsesUtf8(true) forces UTF-8 even for names code page 1251 could hold.
    names.reset();
    names.setServerUsesUtf8(true);
    EXPECT_EQ(names.toServer("Новый.nc"), "Новый.nc");
}

// One folder holds "Пр.nc" twice: once in code page 1251, once in UTF-8,
// beside another UTF-8 name.
TEST(NameCodec, LookAlikeNamesMapToTheirOwnBytes)
{
    const std::string cp1251 = "\xCF\xF0.nc";
    const std::string utf8 = "Пр.nc";
    kv::FtpNameCodec names;
    names.beginListing();
    // Both spellings display the same, so the codec has to remember which raw bytes each came
    // from.
    EXPECT_EQ(names.addListed(cp1251), utf8);
    EXPECT_EQ(names.addListed(utf8), utf8);
    EXPECT_EQ(names.addListed("Деталь.nc"), "Деталь.nc");
    names.endListing();
    EXPECT_EQ(names.toServer(utf8), utf8) << "the name shown as its own bytes wins";
    EXPECT_EQ(names.toServer("Деталь.nc"), "Деталь.nc") << "a listed UTF-8 name is never sent in code page 1251";

    // A listing of another folder forgets this folder's names.
    names.folderChanged();
    names.beginListing();
    names.addListed("\xC4\xE5.nc");
    names.endListing();
    // Only the new listing's names are known, and it holds a code page 1251 name, so utf8 is
    // encoded in that code page.
    EXPECT_EQ(names.toServer(utf8), "\xCF\xF0.nc") << "unknown here: a new name in the server's code page";
}

TEST(NameCodec, PathsUseTheServersOwnSpellingOfTheCurrentFolder)
{
    const std::string rawFolder = "/home/\xCF\xE0\xEF\xEA\xE0";  // "Папка"
    kv::FtpNameCodec names;
    // The current folder is stored with both its raw spelling and its display form.
    names.setCurrentPath(rawFolder, names.pathToDisplay(rawFolder));
    names.beginListing();
    names.addListed("\xC4\xE5");  // "Де", a folder inside
    names.endListing();
    EXPECT_EQ(names.pathToServer("/home/Папка"), rawFolder);
    // The current-folder prefix is replaced by its raw bytes, and a listed child name by its own
    // raw bytes; ".." passes through.
    EXPECT_EQ(names.pathToServer("/home/Папка/Де"), rawFolder + "/\xC4\xE5");
    EXPECT_EQ(names.pathToServer("/home/Папка/.."), rawFolder + "/..");
    // A relative name is mapped through the listed names alone.
    EXPECT_EQ(names.pathToServer("Де"), "\xC4\xE5");
}

TEST(XmlDocument, MalformedTextGivesAnEmptyDocument)
{
    kv::TXmlDocument xml;
    EXPECT_FALSE(xml.LoadXml("<listing><file>"));
    // A failed load leaves the document with no first child.
    EXPECT_FALSE(xml.FirstChild());
    EXPECT_TRUE(xml.LoadXml("<r><x/>text<file><name>n</name></file></r>"));
    EXPECT_EQ(xml.FirstChild().Tag(), "x");
    // The text between x and file is skipped, so NextSibling goes straight to the next element.
    EXPECT_EQ(xml.FirstChild().NextSibling().ChildContent("name"), "n");
    // A missing child gives empty content rather than a failure.
    EXPECT_EQ(xml.FirstChild().ChildContent("missing"), "");
}

}  // namespace
