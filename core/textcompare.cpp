/*
 * Compares two texts line by line for a side-by-side view. Lines are first turned into integers,
 * equal text giving equal numbers, so EditScript compares ints rather than strings. EditScript
 * builds a flat list of keep, remove and add steps, and compareLines walks that list with a
 * counter per side to turn it into rows, pairing each run of removals with the additions next to
 * it. programText, separately, decides whether raw bytes are a program at all and splits them into
 * display lines.
 */
#include "core/textcompare.h"

#include "core/text.h"

#include <algorithm>
#include <unordered_map>

namespace kv {
namespace {

// One step of the script: Keep advances both sides, Remove only the left, Add only the right.
enum class Edit : char { Keep, Remove, Add };

// The shortest edit script between two sequences of line numbers, by Myers'
// algorithm in linear space: the middle snake splits each region in two.
class EditScript {
public:
    // Holds references to the number sequences, so both must outlive run(). maxSteps is a single
    // budget spent across every middleSnake call of one comparison.
    EditScript(const std::vector<int>& a, const std::vector<int>& b, std::int64_t maxSteps)
        : a_(a), b_(b), stepsLeft_(maxSteps)
    {
    }

    std::vector<Edit> run()
    {
        // One call covers the whole of both sequences. Because region always appends its steps in
        // order, edits_ reads front to back as the script from the first line to the last.
        region(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size()));
        return edits_;
    }

private:
    // Appends the steps that turn a_[aLo, aHi) into b_[bLo, bHi): the common prefix as Keep, then
    // the middle, then the common suffix as Keep, in that order so the script stays sequential.
    void region(int aLo, int aHi, int bLo, int bHi)
    {
        int prefix = 0;
        while (aLo + prefix < aHi && bLo + prefix < bHi && a_[aLo + prefix] == b_[bLo + prefix]) ++prefix;
        edits_.insert(edits_.end(), prefix, Edit::Keep);
        aLo += prefix;
        bLo += prefix;
        int suffix = 0;
        while (aHi - suffix > aLo && bHi - suffix > bLo && a_[aHi - suffix - 1] == b_[bHi - suffix - 1]) ++suffix;
        // The suffix scan stops at aLo and bLo, already past the prefix, so a line is never
        // counted in both. For example a = 1 2 3 and b = 1 3 give prefix 1, suffix 1, and a middle
        // of a = 2 against nothing, so the script is Keep Remove Keep.
        aHi -= suffix;
        bHi -= suffix;
        // With one side empty the rest is pure removal or pure addition. Otherwise the middle
        // snake gives a split (x, y) relative to aLo and bLo, and the two halves are solved in
        // turn, left half first, to keep the order.
        if (aLo == aHi || bLo == bHi) {
            edits_.insert(edits_.end(), aHi - aLo, Edit::Remove);
            edits_.insert(edits_.end(), bHi - bLo, Edit::Add);
        } else if (int x = 0, y = 0; middleSnake(aLo, aHi, bLo, bHi, x, y)) {
            region(aLo, aLo + x, bLo, bLo + y);
            region(aLo + x, aHi, bLo + y, bHi);
        } else {
            // The budget ran out, so the whole remaining region is written as all its left lines
            // removed, then all its right lines added; compareLines then pairs these as changed
            // lines.
            edits_.insert(edits_.end(), aHi - aLo, Edit::Remove);
            edits_.insert(edits_.end(), bHi - bLo, Edit::Add);
        }
        edits_.insert(edits_.end(), suffix, Edit::Keep);
    }

    // Finds where the forward and the backward search meet: a split point
    // (x, y) from the region's start. False when the budget ran out.
    bool middleSnake(int aLo, int aHi, int bLo, int bHi, int& splitX, int& splitY)
    {
        // n and m are the region's sizes after prefix and suffix stripping, both at least one
        // here. maxD = ceil((n + m) / 2) is the most rounds either search runs before they must
        // meet; for example n = 3 and m = 2 give 3.
        const int n = aHi - aLo, m = bHi - bLo;
        const int maxD = (n + m + 1) / 2;
        const int offset = maxD;
        const int length = 2 * maxD + 2;
        // forward[offset + k] holds the furthest x reached on diagonal k = x - y from the region's
        // start, and backward holds the same counted from the region's end. -1 marks a diagonal
        // not yet reached, and offset shifts k from -maxD upwards to a valid index.
        std::vector<int> forward(static_cast<std::size_t>(length), -1), backward(static_cast<std::size_t>(length), -1);
        // Seeding diagonal 1 with 0 makes the first step, d = 0 on k = 0, take x = 0 from it, so
        // the start needs no special case.
        forward[static_cast<std::size_t>(offset + 1)] = 0;
        backward[static_cast<std::size_t>(offset + 1)] = 0;
        const int delta = n - m;
        // When n - m is odd the two searches can only meet after a forward step, and when it is
        // even only after a backward one, so only the matching side checks for overlap.
        const bool frontMeets = delta % 2 != 0;
        int k1start = 0, k1end = 0, k2start = 0, k2end = 0;
        const auto at = [](std::vector<int>& v, int i) -> int& { return v[static_cast<std::size_t>(i)]; };
        for (int d = 0; d < maxD; ++d) {
            // Each round d costs 2d + 1 from the shared budget. Once the budget goes negative,
            // region falls back to remove-then-add for the whole remaining region.
            if ((stepsLeft_ -= 2 * d + 1) < 0) return false;
            for (int k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
                const int k1off = offset + k1;
                // Steps from whichever neighbour diagonal got further: from k + 1 (down, an
                // addition, x unchanged) or from k - 1 (right, a removal, x + 1). It then follows
                // equal lines diagonally as far as they go.
                int x1 = k1 == -d || (k1 != d && at(forward, k1off - 1) < at(forward, k1off + 1)) ? at(forward, k1off + 1)
                                                                                                    : at(forward, k1off - 1) + 1;
                int y1 = x1 - k1;
                while (x1 < n && y1 < m && a_[aLo + x1] == b_[bLo + y1]) ++x1, ++y1;
                at(forward, k1off) = x1;
                // A path that ran past the right or bottom edge narrows the diagonals scanned in
                // later rounds, from the end or the start of the range.
                if (x1 > n) {
                    k1end += 2;
                } else if (y1 > m) {
                    k1start += 2;
                } else if (frontMeets) {
                    // Forward diagonal k corresponds to backward diagonal delta - k. They overlap
                    // once the forward x plus the backward x reaches n, and the forward snake's
                    // end is then taken as the split.
                    const int k2off = offset + delta - k1;
                    if (k2off >= 0 && k2off < length && at(backward, k2off) != -1 && x1 >= n - at(backward, k2off)) {
                        splitX = x1;
                        splitY = y1;
                        return true;
                    }
                }
            }
            for (int k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
                const int k2off = offset + k2;
                int x2 = k2 == -d || (k2 != d && at(backward, k2off - 1) < at(backward, k2off + 1)) ? at(backward, k2off + 1)
                                                                                                     : at(backward, k2off - 1) + 1;
                int y2 = x2 - k2;
                while (x2 < n && y2 < m && a_[aHi - x2 - 1] == b_[bHi - y2 - 1]) ++x2, ++y2;
                at(backward, k2off) = x2;
                if (x2 > n) {
                    k2end += 2;
                } else if (y2 > m) {
                    k2start += 2;
                } else if (!frontMeets) {
                    const int k1off = offset + delta - k2;
                    if (k1off >= 0 && k1off < length && at(forward, k1off) != -1) {
                        const int x1 = at(forward, k1off);
                        // y1 is rebuilt from the stored forward x and its diagonal, k1off -
                        // offset, since the backward round only knows the forward x.
                        const int y1 = offset + x1 - k1off;
                        if (x1 >= n - x2) {
                            splitX = x1;
                            splitY = y1;
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::int64_t stepsLeft_;
    std::vector<Edit> edits_;
};

// Lines as numbers: equal lines get the same number.
void numberLines(const std::vector<std::string>& left, const std::vector<std::string>& right, std::vector<int>& a,
                 std::vector<int>& b)
{
    // Keys are views into the strings of left and right, which outlive the map within this call.
    std::unordered_map<std::string_view, int> numbers;
    const auto number = [&numbers](const std::string& line) {
        // The size is read before the insertion, so a new line gets the next number and a repeat
        // gets its first number back. For example, left G0 G1 and right G1 M30 give a = 0 1 and b
        // = 1 2.
        return numbers.emplace(line, static_cast<int>(numbers.size())).first->second;
    };
    for (const std::string& line : left) a.push_back(number(line));
    for (const std::string& line : right) b.push_back(number(line));
}

}  // namespace

// A NUL byte anywhere ends the scan at once, with binary set and no lines. Otherwise, control
// bytes other than line ends, tab and form feed, plus DEL, are counted.
ProgramText programText(std::string_view bytes)
{
    ProgramText text;
    std::size_t controls = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            text.binary = true;
            return text;
        }
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') || byte == 0x7F) ++controls;
    }
    // A stray control character (an end-of-tape mark, a DC code) is no reason
    // to call a program binary; many are.
    if (controls > 8 && controls * 100 > bytes.size()) {
        // Binary needs more than 8 such bytes and also more than 1% of the input: 9 in 1000 bytes
        // stays text (900 is not over 1000), while 11 in 1000 is binary.
        text.binary = true;
        return text;
    }
    // Bytes that are valid UTF-8 are kept as they are; anything else is read as code page 1251 and
    // converted.
    const std::string decoded = isValidUtf8(bytes) ? std::string(bytes) : cp1251ToUtf8(bytes);
    std::size_t start = 0;
    // Splits on LF and drops one CR before it, so LF and CRLF files give the same lines. A final
    // line end adds no empty line, since the loop stops when start reaches the end, and empty
    // input gives no lines.
    while (start < decoded.size()) {
        std::size_t end = decoded.find('\n', start);
        if (end == std::string::npos) end = decoded.size();
        std::string_view line(decoded.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text.lines.push_back(visibleText(line));
        start = end + 1;
    }
    return text;
}

std::vector<LinePair> compareLines(const std::vector<std::string>& left, const std::vector<std::string>& right,
                                   std::int64_t maxSteps)
{
    std::vector<int> a, b;
    numberLines(left, right, a, b);
    // The budget is per call: every region of this one comparison draws on the same maxSteps.
    const std::vector<Edit> edits = EditScript(a, b, maxSteps).run();
    std::vector<LinePair> rows;
    int l = 0, r = 0;
    // l and r count the lines consumed on each side, so each row's indexes come from the position
    // in the script.
    for (std::size_t i = 0; i < edits.size();) {
        if (edits[i] == Edit::Keep) {
            rows.push_back({LinePair::Kind::Same, l++, r++});
            ++i;
            continue;
        }
        // A run of removals and additions: paired as changed lines while
        // both sides have one, the rest shown on its own side.
        std::vector<int> removed, added;
        for (; i < edits.size() && edits[i] != Edit::Keep; ++i) {
            if (edits[i] == Edit::Remove) removed.push_back(l++);
            else added.push_back(r++);
        }
        // For example, Remove Remove Add Keep yields Changed (0, 0), OnlyLeft (1, -1), then Same
        // (2, 1): the first removal meets the one addition, and the spare removal stands alone.
        const std::size_t paired = std::min(removed.size(), added.size());
        for (std::size_t j = 0; j < paired; ++j) rows.push_back({LinePair::Kind::Changed, removed[j], added[j]});
        for (std::size_t j = paired; j < removed.size(); ++j) rows.push_back({LinePair::Kind::OnlyLeft, removed[j], -1});
        for (std::size_t j = paired; j < added.size(); ++j) rows.push_back({LinePair::Kind::OnlyRight, -1, added[j]});
    }
    return rows;
}

}  // namespace kv
