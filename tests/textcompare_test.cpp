/*
 * Checks compareLines, which pairs the lines of two versions into rows marked same, changed, left
 * only or right only. Also checks programText, which splits a file's bytes into lines or marks the
 * file binary. expectWholeAndOrdered checks every comparison. A random test holds the count of
 * same rows to a longest common subsequence computed here. A large case with a budget checks that
 * rows stay whole when the search is cut short.
 */
#include "core/textcompare.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Kind = kv::LinePair::Kind;

std::vector<std::string> lines(std::initializer_list<const char*> texts) { return {texts.begin(), texts.end()}; }

// Each line of both sides appears once, in order; a row marked the same holds
// equal lines.
void expectWholeAndOrdered(const std::vector<std::string>& left, const std::vector<std::string>& right,
                           const std::vector<kv::LinePair>& rows)
{
    // l and r count the lines seen so far on each side; a negative index means the row has no line
    // on that side.
    int l = 0, r = 0;
    for (const kv::LinePair& row : rows) {
        if (row.left >= 0) {
            EXPECT_EQ(row.left, l++);
        }
        if (row.right >= 0) {
            EXPECT_EQ(row.right, r++);
        }
        if (row.kind == Kind::Same) {
            EXPECT_EQ(left[static_cast<std::size_t>(row.left)], right[static_cast<std::size_t>(row.right)]);
        }
    }
    EXPECT_EQ(l, static_cast<int>(left.size()));
    EXPECT_EQ(r, static_cast<int>(right.size()));
}

std::string kinds(const std::vector<kv::LinePair>& rows)
{
    std::string shown;
    // Each kind's numeric value picks one character, so the marks follow the enum's order.
    for (const kv::LinePair& row : rows) shown += "=~<>"[static_cast<int>(row.kind)];
    return shown;
}

TEST(CompareLines, RowsOfTwoVersions)
{
    const struct {
        const char* what;
        std::vector<std::string> left, right;
        const char* rows;  // = same, ~ changed, < only left, > only right
    } cases[] = {
        {"the same", lines({"%", "O1", "M30", "%"}), lines({"%", "O1", "M30", "%"}), "===="},
        {"a feed changed", lines({"%", "G1 X1 F100", "M30"}), lines({"%", "G1 X1 F200", "M30"}), "=~="},
        {"a block added", lines({"%", "G0 X0", "M30"}), lines({"%", "G0 X0", "G1 Z-1", "M30"}), "==>="},
        {"a block removed", lines({"%", "G0 X0", "G1 Z-1", "M30"}), lines({"%", "G0 X0", "M30"}), "==<="},
        {"all new", lines({}), lines({"%", "M30"}), ">>"},
        {"all gone", lines({"%", "M30"}), lines({}), "<<"},
        {"renumbered", lines({"N10 G0", "N20 G1", "N30 M30"}), lines({"N1 G0", "N2 G1", "N3 M30"}), "~~~"},
        {"two lines for one", lines({"a", "b", "c"}), lines({"a", "x", "y", "c"}), "=~>="},
        {"a repeated line moved", lines({"x", "a", "x", "b"}), lines({"a", "x", "b", "x"}), "<===>"},
    };
    // In "renumbered" no lines are equal, yet all three pair as changed. In "a repeated line
    // moved" the common run a x b gives three same rows, leaving the first x left only and the
    // last x right only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = kv::compareLines(c.left, c.right);
        EXPECT_EQ(kinds(rows), c.rows);
        expectWholeAndOrdered(c.left, c.right, rows);
    }
}

// The lines kept are as many as the longest common subsequence holds, on
// random texts of a few distinct lines (many ways to match).
TEST(CompareLines, KeepsTheMostLinesOnRandomTexts)
{
    // A fixed seed gives every run the same 300 pairs of texts.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> left(random() % 30), right(random() % 30);
        // With only four distinct one-letter lines, many lines repeat and many equally long
        // matchings exist.
        for (auto& line : left) line = std::string(1, static_cast<char>('a' + random() % 4));
        for (auto& line : right) line = std::string(1, static_cast<char>('a' + random() % 4));
        std::vector<std::vector<int>> longest(left.size() + 1, std::vector<int>(right.size() + 1, 0));
        // longest[i][j] is the longest common subsequence of the lines from i onward and from j
        // onward, filled from the ends backward; longest[0][0] covers both texts whole.
        for (std::size_t i = left.size(); i-- > 0;)
            for (std::size_t j = right.size(); j-- > 0;)
                longest[i][j] = left[i] == right[j] ? longest[i + 1][j + 1] + 1 : std::max(longest[i + 1][j], longest[i][j + 1]);
        const auto rows = kv::compareLines(left, right);
        expectWholeAndOrdered(left, right, rows);
        // Same rows must reach that length exactly, so a pairing that keeps fewer equal lines
        // fails.
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const kv::LinePair& row) { return row.kind == Kind::Same; }),
                  longest[0][0]);
    }
}

// Two large texts that share little end within the budget, still whole.
TEST(CompareLines, ABudgetEndsTheSearchWithWholeRows)
{
    std::vector<std::string> left, right;
    // Lines with the same N number are equal only when i%7 equals i%5, which holds when i mod 35
    // is 0 to 4: 2860 of the 20000 lines.
    for (int i = 0; i < 20000; ++i) {
        left.push_back("N" + std::to_string(i) + " X" + std::to_string(i % 7));
        right.push_back("N" + std::to_string(i) + " X" + std::to_string(i % 5));
    }
    // The third argument is the budget; the test checks only that the rows stay whole, not the
    // time taken.
    const auto rows = kv::compareLines(left, right, 1'000'000);
    expectWholeAndOrdered(left, right, rows);
}

TEST(ProgramText, LinesOfAProgramOrBinary)
{
    const struct {
        const char* what;
        std::string bytes;
        bool binary;
        std::vector<std::string> lines;
    } cases[] = {
        {"ASCII with CR LF", "%\r\nO1\r\nM30\r\n%", false, {"%", "O1", "M30", "%"}},
        {"code page 1251", "O1 (\xD4\xEB\xE0\xED\xE5\xF6)\n", false, {"O1 (Фланец)"}},
        {"UTF-8 kept", "O1 (Фланец)\n", false, {"O1 (Фланец)"}},
        {"an end-of-tape mark is no reason", "%\n\x12O1\nM30\n", false, {"%", "\xE2\x90\x92O1", "M30"}},
        {"a NUL byte", std::string("UPD\0\x01\x02", 6), true, {}},
        {"control bytes throughout", std::string(40, '\x01') + "ab", true, {}},
    };
    // A NUL byte or a run of control bytes marks the file binary with no lines, while a single
    // 0x12 byte only becomes a visible sign inside its line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const kv::ProgramText text = kv::programText(c.bytes);
        EXPECT_EQ(text.binary, c.binary);
        EXPECT_EQ(text.lines, c.lines);
    }
}

}  // namespace
