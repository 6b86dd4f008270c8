#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Cp1251RoundTrip)
{
    const std::string cyrillic = "Загрузчик файлов Ёё №";
    const auto bytes = kv::utf8ToCp1251(cyrillic);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kv::utf8Length(cyrillic));
    EXPECT_EQ(kv::cp1251ToUtf8(*bytes), cyrillic);
}

TEST(Text, CharacterOutsideCp1251IsReported)
{
    EXPECT_FALSE(kv::utf8ToCp1251("日本"));
}

TEST(Text, BytesAreUtf8WhenValidOtherwiseCp1251)
{
    EXPECT_EQ(kv::bytesToUtf8("\xCF\xF0\xE8"), "При");
    EXPECT_EQ(kv::bytesToUtf8("При"), "При");
}

TEST(Text, FoldsCyrillicCase)
{
    EXPECT_TRUE(kv::equalsIgnoringCase("/HOME/Программы", "/home/программы"));
    EXPECT_FALSE(kv::equalsIgnoringCase("/home/a", "/home/b"));
}

}  // namespace
