/*
 * Checks the conversions used when start-up settings are read, the list of remembered addresses
 * kept in an INI file, and the serial port list built from a fake sysfs tree. The integer
 * conversion throws ConversionError on bad text. Baud rate, data bits and flow control fall back
 * to a default instead. The address tests write and reread a real INI file inside a TempDir. The
 * port test builds device folders under two TempDirs and passes their paths to GetPortList in
 * place of the system folders.
 */
#include "core/startupsettings.h"
#include "serial/portlist.h"
#include "serial/serialsettings.h"
#include "tempdir.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupConversions, StrictIntegers)
{
    EXPECT_EQ(kv::strictInteger("12"), 12);
    EXPECT_EQ(kv::strictInteger("-1"), -1);
    // A leading $ reads the rest as hexadecimal, so "$10" gives 16.
    EXPECT_EQ(kv::strictInteger("$10"), 16);
    // A number too large for the result throws just like malformed text, and a lone space is
    // rejected rather than read as zero.
    for (const char* bad : {"", "x", "1x", "--1", "99999999999", " "})
        EXPECT_THROW(kv::strictInteger(bad), kv::ConversionError) << '"' << bad << '"';
    // If nothing is thrown, the catch is skipped, so this block checks only the message; the loop
    // above already checks that it throws.
    try {
        kv::strictInteger("abc");
    } catch (const kv::ConversionError& error) {
        EXPECT_STREQ(error.what(), "'abc' is not a valid integer value");
    }
}

TEST(StartupConversions, BaudRateAndDataBitsFallBack)
{
    EXPECT_EQ(kv::baudRateFromText("115200"), 115200);
    // Unreadable or empty text falls back to 9600 rather than throwing.
    EXPECT_EQ(kv::baudRateFromText("fast"), 9600);
    EXPECT_EQ(kv::baudRateFromText(""), 9600);
    const struct {
        const char* text;
        int bits;
    } dataBits[] = {{"7", 7}, {"", 8}, {"x7", 8}, {"16", 1}, {"8 Bit", 8}};
    for (const auto& c : dataBits) EXPECT_EQ(kv::dataBitsFromText(c.text), c.bits) << c.text;
}

TEST(StartupConversions, FlowControlIndexAndCode)
{
    // The four codes in index order; each must map both ways.
    const std::int32_t codes[] = {0x0000, 0x0380, 0x2004, 0x0028};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(kv::flowCodeForIndex(i), codes[i]);
        EXPECT_EQ(kv::flowIndexForCode(codes[i]), i);
    }
    // An unknown code shows as index 0, and an index outside 0..3 yields code 0, so neither
    // direction throws.
    EXPECT_EQ(kv::flowIndexForCode(0x1234), 0);
    EXPECT_EQ(kv::flowCodeForIndex(7), 0);
    EXPECT_EQ(kv::flowCodeForIndex(-1), 0);
}

class AddressList : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("kvloader.ini");
    // Reads the list back through a fresh TIniFile, so it sees only what reached the file; "?" as
    // the default makes a missing IPn key show up in the comparison.
    std::vector<std::string> stored()
    {
        const kv::TIniFile ini(path);
        std::vector<std::string> list;
        const int count = ini.ReadInteger("IPList", "Count", 0);
        for (int i = 0; i < count; ++i) list.push_back(ini.ReadString("IPList", "IP" + std::to_string(i), "?"));
        return list;
    }
};

TEST_F(AddressList, NewAddressIsAppendedOnce)
{
    writeFile(path, "[IPList]\nCount=3\nIP0=a\nIP1=b\nIP2=c\n");
    kv::TIniFile ini(path);
    // Repeating the new address and giving the existing "b" both succeed but add nothing; the new
    // address goes after the three already stored.
    ASSERT_TRUE(kv::rememberAddress(ini, "10.0.0.7"));
    ASSERT_TRUE(kv::rememberAddress(ini, "10.0.0.7"));
    ASSERT_TRUE(kv::rememberAddress(ini, "b"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b", "c", "10.0.0.7"}));
}

TEST_F(AddressList, OtherCaseIsAnotherAddress)
{
    kv::TIniFile ini(path);
    // The duplicate check here respects case, so both spellings are kept.
    ASSERT_TRUE(kv::rememberAddress(ini, "cnc-host"));
    ASSERT_TRUE(kv::rememberAddress(ini, "CNC-Host"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"cnc-host", "CNC-Host"}));
}

TEST_F(AddressList, MalformedCountIsAConversionError)
{
    writeFile(path, "[IPList]\nCount=two\n");
    kv::TIniFile ini(path);
    // The count is read strictly, so "two" throws instead of counting as zero.
    EXPECT_THROW(kv::rememberAddress(ini, "x"), kv::ConversionError);
}

TEST(SerialPorts, ListsUartsAsComPortsThenOtherDevices)
{
    TempDir sys;
    // Each fake device is a folder with a device subfolder; a type file is written only when one
    // is given.
    const auto device = [&](const std::string& name, const char* type) {
        std::filesystem::create_directories(sys.path() / name / "device");
        if (type) writeFile(sys.file(name + "/type"), type);
    };
    device("ttyS0", "4\n");
    device("ttyS1", "0\n");  // no UART behind it
    device("ttyS10", "4\n");
    device("ttyUSB0", nullptr);
    device("ttyACM0", nullptr);
    std::filesystem::create_directories(sys.path() / "tty1");  // a virtual console: no device link
    TempDir byId;
    std::filesystem::create_symlink("../../ttyUSB0", byId.path() / "usb-FTDI_FT232R_A1B2C3-if00-port0");
    // "com1" is already listed, and ttyS0 would become COM1, so it is not added again: this match
    // ignores case. ttyS10 becomes COM11, one above its number, and ttyS1 with type 0 is left out.
    std::vector<std::string> ports = {"com1"};
    kv::GetPortList(ports, sys.path().string(), byId.path().string());
    // ttyUSB0 is listed by its by-id link, not its own name, and tty1 is absent because it has no
    // device folder.
    const std::vector<std::string> expected = {"com1", "COM11", "ttyACM0", byId.file("usb-FTDI_FT232R_A1B2C3-if00-port0")};
    EXPECT_EQ(ports, expected);
    kv::GetPortList(ports, sys.path().string(), byId.path().string());
    EXPECT_EQ(ports, expected) << "a second call adds nothing";
}

}  // namespace
