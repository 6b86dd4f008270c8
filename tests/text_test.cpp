/*
 * Checks the text helpers: conversion between UTF-8 and code page 1251, Cyrillic case folding,
 * Russian plural forms for byte counts, and showing outside text with its control characters
 * visible and cut to a byte bound.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Cp1251RoundTrip)
{
    const std::string cyrillic = "Загрузчик файлов Ёё №";
    const auto bytes = kv::utf8ToCp1251(cyrillic);
    ASSERT_TRUE(bytes);
    // Each Cyrillic character, Ё and № included, becomes one byte, so the byte count equals the
    // number of UTF-8 characters.
    EXPECT_EQ(bytes->size(), kv::utf8Length(cyrillic));
    EXPECT_EQ(kv::cp1251ToUtf8(*bytes), cyrillic);
}

TEST(Text, CharacterOutsideCp1251IsReported)
{
    // A character with no code page 1251 byte makes the conversion return no value.
    EXPECT_FALSE(kv::utf8ToCp1251("日本"));
}

TEST(Text, BytesAreUtf8WhenValidOtherwiseCp1251)
{
    // Bytes that are not valid UTF-8 are read as code page 1251; valid UTF-8 is left as it is.
    EXPECT_EQ(kv::bytesToUtf8("\xCF\xF0\xE8"), "При");
    EXPECT_EQ(kv::bytesToUtf8("При"), "При");
}

TEST(Text, FoldsCyrillicCase)
{
    EXPECT_TRUE(kv::equalsIgnoringCase("/HOME/Программы", "/home/программы"));
    EXPECT_FALSE(kv::equalsIgnoringCase("/home/a", "/home/b"));
}

}  // namespace

TEST(Text, CountsOfBytesTakeTheirPluralForm)
{
    // Counts ending in 2 to 4 take "байта" (22, 32, 263) unless they end in 12 to 14, as 12 and
    // 112 do; those keep "байт", as do 1, 21 and 1001.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 байт"},   {1, "1 байт"},     {2, "2 байта"},    {4, "4 байта"},     {5, "5 байт"},       {11, "11 байт"},
        {12, "12 байт"}, {21, "21 байт"},   {22, "22 байта"},  {32, "32 байта"},   {112, "112 байт"},   {263, "263 байта"},
        {1001, "1001 байт"}, {2500, "2500 байт"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(kv::bytesCountText(count), text);
}

TEST(Text, OutsideTextShowsItsControlsAndIsBounded)
{
    // Control bytes and DEL show as visible signs, and the control character U+0085 shows as its
    // code in angle brackets.
    EXPECT_EQ(kv::visibleText("a\x1b[31mb\x07\x7f\xc2\x85"), "a␛[31mb␇␡<U+0085>");
    EXPECT_EQ(kv::visibleText("one\ntwo"), "one␊two");
    EXPECT_EQ(kv::visibleText("one\ntwo", kv::LineBreaks::Keep), "one\ntwo");
    EXPECT_EQ(kv::visibleText("\xcf\xf0"), "Пр") << "bytes that are no UTF-8 are read as code page 1251";
    EXPECT_EQ(kv::boundedText("short", 10), "short");
    // Cyrillic letters take two bytes each, so a bound of 5 would split the third letter; the cut
    // falls back to 4 bytes, "Пр", and reports the other 8 of the 12 bytes.
    EXPECT_EQ(kv::boundedText("Пример", 5), "Пр… [обрезано: ещё 8 байт]") << "cut at a character's edge";
}
