/*
 * Works out a part program's facts by running it in simulation. sourceOf first indexes the text:
 * its count of blocks, its first comment, and where the body of each O number begins.
 * Interpreter::run then reads blocks in turn, and execute keeps the modal state (units, plane,
 * absolute or incremental, feed, spindle, cycle) while moving a point through rapids, feeds, arcs
 * and drilling cycles. Each move adds to the extents, path lengths and time, may warn about
 * travel, and is recorded as a segment when a Toolpath is given. M98 runs programs of the same or
 * another file; a macro statement, the limit on blocks run, or M02/M30 ends the run.
 */
#include "program/programfacts.h"

#include "core/text.h"
#include "program/gcodeblock.h"
#include "program/programtext.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace kv::program {
namespace {

constexpr double Pi = 3.14159265358979323846;
// Warnings stop at 100, so a subprogram repeated thousands of times cannot fill the list.
constexpr std::size_t MaxWarnings = 100;
// Deepest M98 nesting followed; blockReaders_ holds one reader for each depth from 0 to this.
constexpr int MaxCallDepth = 8;
constexpr int MaxRepeats = 9999;
// Blocks run, subprograms' repeats counted: a program calling itself
// thousands of times over is cut here, said, never run for hours.
constexpr std::int64_t MaxBlocksRun = 5'000'000;
using Point = std::array<double, 3>;

double distance(const Point& a, const Point& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// Where a line begins in a program's text.
struct Position {
    // Byte offset where the line starts in the text, with its line number counted from 1.
    std::uint64_t offset = 0;
    int line = 1;
};

// What a first reading of a program's text learns: where the body of each
// program number in it begins, and what the facts count over all its blocks.
struct ProgramIndex {
    // Each program number maps to the line after its O block, where its body starts; emplace keeps
    // the first of duplicate numbers.
    std::map<unsigned long, Position> programs;
    std::optional<unsigned long> firstNumber;
    std::string firstComment;
    // Counts only blocks with code, so lines holding nothing but a comment are not counted.
    int blocks = 0;
};

// A program's text with its index; several readers may go through the same
// text at once (a subprogram called from the same file).
struct Source {
    // The text is owned by each reader alone, while the index is shared by every reader of the
    // same text.
    std::unique_ptr<ProgramText> text;
    std::shared_ptr<const ProgramIndex> index;
};

std::shared_ptr<const ProgramIndex> indexOf(ProgramText& text)
{
    auto index = std::make_shared<ProgramIndex>();
    BlockReader reader;
    std::string_view line;
    std::uint64_t offset = 0, next = 0;
    // lineAt hands back the line at `offset` and the offset of the line after it; the loop ends
    // when no line is left.
    for (int lineNumber = 1; text.lineAt(offset, line, next); ++lineNumber, offset = next) {
        const Block& block = reader.read(line, lineNumber);
        if (block.hasCode()) ++index->blocks;
        if (index->firstComment.empty() && !block.comment.empty()) index->firstComment = block.comment;
        if (!block.startsProgram()) continue;
        // The number is truncated to a whole one, so O12.7 indexes as 12.
        const auto number = static_cast<unsigned long>(block.words.front().value);
        if (!index->firstNumber) index->firstNumber = number;
        index->programs.emplace(number, Position{next, lineNumber + 1});
    }
    return index;
}

Source sourceOf(std::unique_ptr<ProgramText> text)
{
    Source source;
    // The index is built before the text is moved into the source.
    source.index = indexOf(*text);
    source.text = std::move(text);
    return source;
}

class Interpreter {
public:
    Interpreter(const MachineSettings& machine, const ProgramLookup& lookup, Facts& facts, Toolpath* path)
        : m_(machine), lookup_(lookup), f_(facts), path_(path)
    {
        // A lathe starts in plane 18, where planeAxes pairs Z with X; any other machine starts in
        // 17, XY.
        plane_ = machine.lathe ? 18 : 17;
    }

    // Runs the program from `start` until its end (M02, M30, or M99 in a
    // subprogram); false when the run stops there for good.
    bool run(Source& source, Position start, int depth)
    {
        // Each depth has its own reader because a caller's block is still being read by execute,
        // for its remaining M words, after a nested run returns.
        BlockReader& reader = blockReaders_[static_cast<std::size_t>(depth)];
        std::string_view line;
        std::uint64_t next = 0;
        bool first = true;
        for (Position at = start; source.text->lineAt(at.offset, line, next); at = {next, at.line + 1}) {
            const Block& block = reader.read(line, at.line);
            // Blank and empty lines are skipped, and they do not count as the program's first
            // block.
            if (!block.hasSomething()) continue;
            // A second O block ends this program; true lets the caller carry on, and at depth 0
            // the run simply ends.
            if (!first && block.startsProgram()) return true;  // the next program
            first = false;
            // A macro statement leaves the path after it unknown, so the whole run stops here,
            // with the line kept as where uncertainty starts.
            if (block.macro) {
                uncertain(block.line, "макрооператор");
                warn(block.line, "макрооператор не вычисляется: путь дальше не определён");
                return false;
            }
            // Counts blocks at every depth together, so deep repeats hit the limit as surely as a
            // long main program.
            if (++blocksRun_ > MaxBlocksRun) {
                uncertain(block.line, "предел кадров с подпрограммами");
                warn(block.line, "больше " + std::to_string(MaxBlocksRun) + " кадров с подпрограммами: дальше не считается");
                return false;
            }
            // The state is taken before the block runs and indexed by main-program blocks only;
            // blocks inside subprograms add none.
            if (depth == 0 && states_) states_->push_back(stateBefore(block, mainBlocks_));
            if (depth == 0) ++mainBlocks_;
            const Outcome outcome = execute(source, block, depth);
            // End returns false, and each caller up the chain returns false in turn; Return ends
            // only this subprogram.
            if (outcome == Outcome::End) return false;
            if (outcome == Outcome::Return) return true;
        }
        return true;
    }

    // The states before the main program's blocks are kept here.
    void keepStates(std::vector<BlockState>* states) { states_ = states; }

private:
    enum class Outcome { Next, Return, End };

    BlockState stateBefore(const Block& block, std::size_t index) const
    {
        BlockState s;
        s.line = block.line;
        s.blockIndex = index;
        s.position = written(pos_);
        s.inch = inch_;
        s.absolute = absolute_;
        s.plane = plane_;
        s.workOffset = workOffset_;
        s.motion = motion_;
        s.tool = tool_;
        s.lengthOffset = lengthOffset_;
        s.rpm = rpm_;
        s.spindle = spindle_;
        s.coolant = coolant_;
        // Feed goes back into the program's units: F mm per minute are shown as inches per minute
        // under G20.
        s.feed = inch_ ? feed_ / 25.4 : feed_;
        s.feedPerRev = feedPerRev_;
        s.inCycle = cycleOn_;
        s.compensation = compensation_;
        for (const Word& w : block.words) {
            if (w.letter != 'G') continue;
            // G codes are compared in tenths, so G80 is 800; cycle and compensation ends are
            // flagged because the state is taken before the block runs.
            const long g = std::lround(w.value * 10);
            if (g == 800 || g == 0 || g == 10 || g == 20 || g == 30) s.endsCycle = true;
            if (g == 400) s.endsCompensation = true;
        }
        s.number = f_.number;
        return s;
    }

    // A warning is given once a line, however often a subprogram runs it.
    void warn(int line, std::string text)
    {
        // A warning already given for the same line and text is dropped, as is any warning once
        // 100 are held.
        if (f_.warnings.size() >= MaxWarnings || !warned_.emplace(line, text).second) return;
        f_.warnings.push_back({line, std::move(text)});
    }
    void uncertain(int line, const char* why)
    {
        // Only the first cause and its line are kept.
        if (f_.uncertainFromLine) return;
        f_.uncertainFromLine = line;
        f_.uncertainWhy = why;
    }
    void note(const std::string& text)
    {
        if (std::find(f_.notes.begin(), f_.notes.end(), text) == f_.notes.end()) f_.notes.push_back(text);
    }

    // A dimension in millimetres, as the control reads the word.
    double mm(const Word& word) const
    {
        // Without a point the word counts least increments: with 0.001, X1000 is 1 mm while X1. is
        // 1 mm too; in inches each increment is a tenth of that, so X10000 is 1 in, or 25.4 mm.
        double value = word.value;
        // Without a point: units of the least increment (0.0001 in where it is 0.001 mm).
        if (!word.hasPoint) value *= inch_ ? (m_.leastIncrement >= 1 ? 1.0 : m_.leastIncrement / 10) : m_.leastIncrement;
        return inch_ ? value * 25.4 : value;
    }

    void checkTravel(int line, const Point& point)
    {
        static const char axes[] = "XYZ";
        for (int axis = 0; axis < 3; ++axis) {
            const auto& limits = m_.travel[static_cast<std::size_t>(axis)];
            // Each axis warns at most once a run, whatever number of moves leave its travel;
            // values are compared as written, so X is a diameter on a lathe.
            if (!limits || travelWarned_[axis]) continue;
            const double shown = written(point)[static_cast<std::size_t>(axis)];
            if (shown < limits->first - 1e-9 || shown > limits->second + 1e-9) {
                travelWarned_[axis] = true;
                warn(line, std::string("выход за ход станка по ") + axes[axis]);
            }
        }
    }

    // A point as the program writes it: X a diameter on a lathe.
    Point written(Point point) const
    {
        // Positions are held as radii on a lathe, so X is doubled to show it as the program writes
        // it.
        if (m_.lathe) point[0] *= 2;
        return point;
    }

    // The segment kept for drawing: true geometry (X a radius on a lathe,
    // so that arcs stay round).
    void record(int line, const Point& to, Segment::Kind kind, double ca = 0, double cb = 0)
    {
        if (!path_) return;
        Segment segment;
        segment.end = {static_cast<float>(to[0]), static_cast<float>(to[1]), static_cast<float>(to[2])};
        // The centre is held in the plane's two axes, a then b; the plane is recorded with it to
        // tell which axes those are.
        segment.centre = {static_cast<float>(ca), static_cast<float>(cb)};
        segment.kind = kind;
        segment.plane = static_cast<std::uint8_t>(plane_);
        segment.tool = static_cast<std::uint16_t>(std::clamp(tool_, 0, 65535));
        segment.line = line;
        path_->segments.push_back(segment);
    }

    // A zero-length rapid adds no extents, length, time or segment, but its target is still
    // checked against travel and becomes the position.
    void rapid(int line, const Point& to)
    {
        const double length = distance(pos_, to);
        if (length > 0) {
            f_.rapidExtents.add(written(pos_));
            f_.rapidExtents.add(written(to));
            f_.rapidLengthMm += length;
            // Time in seconds: 100 mm at a rapid rate of 10000 mm/min adds 0.6 s.
            f_.seconds += length / m_.rapidMmPerMin * 60;
        }
        checkTravel(line, to);
        if (length > 0) record(line, to, Segment::Rapid);
        pos_ = to;
    }

    // Without F, no time is added; feed per revolution multiplies F by S, so F0.2 at S1000 is 200
    // mm/min, and S0 adds no time.
    void feedTime(int line, double length)
    {
        if (feed_ <= 0) {
            warn(line, "ход на подаче без подачи F");
            return;
        }
        if (!spindleOn_) warn(line, "ход на подаче при стоящем шпинделе");
        const double perMinute = feedPerRev_ ? feed_ * std::max(rpm_, 0.0) : feed_;
        if (perMinute > 0) f_.seconds += length / perMinute * 60;
    }

    // Unlike a rapid, a feed move of zero length still adds extents and is recorded.
    void linear(int line, const Point& to)
    {
        const double length = distance(pos_, to);
        f_.feedExtents.add(written(pos_));
        f_.feedExtents.add(written(to));
        f_.feedLengthMm += length;
        feedTime(line, length);
        checkTravel(line, to);
        record(line, to, Segment::Feed);
        pos_ = to;
    }

    // The plane's two axes (a right-handed pair about the third).
    void planeAxes(int& a, int& b, int& c) const
    {
        // G18 gives a = Z and b = X about Y, G19 gives Y and Z about X, and any other plane gives
        // X and Y about Z.
        if (plane_ == 18) {
            a = 2, b = 0, c = 1;
        } else if (plane_ == 19) {
            a = 1, b = 2, c = 0;
        } else {
            a = 0, b = 1, c = 2;
        }
    }

    void arc(const Block& block, const Point& to, bool clockwise)
    {
        int a, b, c;
        planeAxes(a, b, c);
        const char offsetLetter[3] = {'I', 'J', 'K'};
        double ca, cb;
        const Word* radiusWord = block.find('R');
        const double sa = pos_[static_cast<std::size_t>(a)], sb = pos_[static_cast<std::size_t>(b)];
        const double ea = to[static_cast<std::size_t>(a)], eb = to[static_cast<std::size_t>(b)];
        bool fullCircle = false;
        if (radiusWord) {
            const double r = mm(*radiusWord);
            const double dx = ea - sa, dy = eb - sb, chord = std::hypot(dx, dy);
            // An R arc without travel or without radius has no defined centre; the block is
            // skipped and the position stays where it was.
            if (chord < 1e-9 || std::abs(r) < 1e-9) {
                warn(block.line, "дуга R без хода: пропущена");
                return;
            }
            // When the chord is longer than the diameter, h below is clamped to 0, putting the
            // centre at the chord's midpoint.
            if (chord > 2 * std::abs(r) + m_.arcToleranceMm) warn(block.line, "радиус дуги меньше половины хода");
            const double h = std::sqrt(std::max(0.0, r * r - chord * chord / 4));
            // The centre to the left of the chord for a counter-clockwise arc
            // of at most 180°, to the right for one over 180°.
            const double side = ((clockwise ? -1 : 1) * (r > 0 ? 1 : -1));
            ca = (sa + ea) / 2 - side * h * dy / chord;
            cb = (sb + eb) / 2 + side * h * dx / chord;
        } else {
            const Word* oa = block.find(offsetLetter[a]);
            const Word* ob = block.find(offsetLetter[b]);
            // I, J and K are offsets from the start point, and a missing one counts as 0.
            ca = sa + (oa ? mm(*oa) : 0);
            cb = sb + (ob ? mm(*ob) : 0);
            // With I, J or K, a start equal to the end means a full circle.
            fullCircle = std::hypot(ea - sa, eb - sb) < 1e-9;
        }
        const double rs = std::hypot(sa - ca, sb - cb), re = std::hypot(ea - ca, eb - cb);
        if (std::abs(rs - re) > m_.arcToleranceMm) warn(block.line, "радиус дуги в начале и в конце не совпадает");
        const double start = std::atan2(sb - cb, sa - ca), end = std::atan2(eb - cb, ea - ca);
        // The sweep is brought into (0, 2π]: counter-clockwise from 0 to π/2 gives π/2, and
        // clockwise between the same points gives 3π/2.
        double sweep = clockwise ? start - end : end - start;
        while (sweep <= 1e-12) sweep += 2 * Pi;
        // A sweep within 1e-9 of a full turn that is not a full circle is taken as 0; such an arc
        // is not recorded, and its length is its rise alone.
        if (!fullCircle && sweep > 2 * Pi - 1e-9) sweep = 0;
        if (fullCircle) sweep = 2 * Pi;
        // The radius is taken at the start; a different end radius has only been warned about
        // above.
        const double r = rs;
        const double rise = to[static_cast<std::size_t>(c)] - pos_[static_cast<std::size_t>(c)];
        // A helix's length: r 10, a quarter turn and no rise give 15.71 mm.
        const double length = std::hypot(r * sweep, rise);
        f_.feedExtents.add(written(pos_));
        f_.feedExtents.add(written(to));
        // The arc's extremes on the plane's axes that it passes.
        for (int quarter = 0; quarter < 4; ++quarter) {
            const double angle = quarter * Pi / 2;
            double from = clockwise ? start - angle : angle - start;
            while (from < 0) from += 2 * Pi;
            while (from >= 2 * Pi) from -= 2 * Pi;
            if (from <= sweep + 1e-12) {
                Point extreme = pos_;
                extreme[static_cast<std::size_t>(a)] = ca + r * std::cos(angle);
                extreme[static_cast<std::size_t>(b)] = cb + r * std::sin(angle);
                extreme[static_cast<std::size_t>(c)] = pos_[static_cast<std::size_t>(c)] + rise * (sweep > 0 ? from / sweep : 0);
                f_.feedExtents.add(written(extreme));
                checkTravel(block.line, extreme);
            }
        }
        f_.feedLengthMm += length;
        feedTime(block.line, length);
        checkTravel(block.line, to);
        // A zero-sweep arc still counts its length and time but is not drawn.
        if (sweep > 0) record(block.line, to, clockwise ? Segment::ArcClockwise : Segment::ArcCounterClockwise, ca, cb);
        pos_ = to;
    }

    // A drilling cycle at the block's position: to the R level at rapid,
    // down to Z at feed, back at rapid.
    void cycle(const Block& block, const Point& target)
    {
        // Under G90, R and Z are levels; under G91, R counts from the initial Z and Z from the R
        // level. Both stay modal for the cycle's later blocks.
        if (const Word* r = block.find('R')) rLevel_ = absolute_ ? mm(*r) : initialZ_ + mm(*r);
        if (const Word* z = block.find('Z')) cycleZ_ = absolute_ ? mm(*z) : rLevel_ + mm(*z);
        // Rapid across at the current height, rapid down to R, feed to the bottom, then rapid back
        // to the initial Z (G98) or to R (G99).
        Point above = target;
        above[2] = pos_[2];
        rapid(block.line, above);
        Point atR = above;
        atR[2] = rLevel_;
        rapid(block.line, atR);
        Point bottom = atR;
        bottom[2] = cycleZ_;
        linear(block.line, bottom);
        Point back = atR;
        back[2] = returnToInitial_ ? initialZ_ : rLevel_;
        rapid(block.line, back);
    }

    void toolChange(int line, int tool)
    {
        tool_ = tool;
        f_.tools.push_back({tool, line});
        // Each change adds the machine's fixed change time and one entry to the facts' tool list,
        // repeats included.
        f_.seconds += m_.toolChangeSeconds;
    }

    Outcome call(Source& source, const Block& block, int depth)
    {
        const Word* p = block.find('P');
        if (!p) {
            warn(block.line, "M98 без P");
            return Outcome::Next;
        }
        auto number = static_cast<unsigned long>(p->value);
        // L gives the repeats; without it, P30123 means 3 runs of O123. Repeats are clamped to
        // 1…9999, so L0 still runs once.
        int repeats = 1;
        if (const Word* l = block.find('L'))
            repeats = static_cast<int>(l->value);
        else if (number >= 10000) {
            repeats = static_cast<int>(number / 10000);
            number %= 10000;
        }
        repeats = std::clamp(repeats, 1, MaxRepeats);
        if (depth >= MaxCallDepth) {
            static const std::string tooDeep = "подпрограммы вложены глубже " + std::to_string(MaxCallDepth);
            warn(block.line, tooDeep);
            return Outcome::Next;
        }
        const Source* base = nullptr;
        std::optional<Position> body;
        // The calling file's own programs are searched first, and only then another file through
        // the lookup.
        if (const auto found = source.index->programs.find(number); found != source.index->programs.end()) {
            base = &source;
            body = found->second;
        } else if (const Source* other = lookedUp(number)) {
            // A file of its own: its body follows its number, or is the whole file.
            base = other;
            const auto numbered = other->index->programs.find(number);
            // A file found through the lookup runs from its start when it has no O block of that
            // number.
            body = numbered != other->index->programs.end() ? numbered->second : Position{};
        }
        if (!body) {
            warn(block.line, "подпрограмма O" + std::to_string(number) + " не найдена: её путь не нарисован");
            return Outcome::Next;
        }
        // Each nesting level gets its own reader of the text, so a call does not move the caller's
        // read position.
        Source& in = readerOf(*base, depth + 1);
        for (int k = 0; k < repeats; ++k)
            if (!run(in, *body, depth + 1)) return Outcome::End;
        return Outcome::Next;
    }

    // A program of another file, looked up once whatever the calls to it;
    // null when there is none.
    const Source* lookedUp(unsigned long number)
    {
        // With no lookup, as in blockStates, no other file is ever found.
        if (!lookup_) return nullptr;
        auto known = lookedUp_.find(number);
        if (known == lookedUp_.end()) {
            Source loaded;
            if (const auto other = lookup_(number)) loaded = sourceOf(std::make_unique<TextInMemory>(std::string(*other)));
            // A failed lookup is cached too, with no text, so each missing number is asked for
            // only once.
            known = lookedUp_.emplace(number, std::move(loaded)).first;
        }
        return known->second.text ? &known->second : nullptr;
    }

    // A reader of `base`'s text for the calls at `depth`, made once: calls
    // repeated thousands of times open nothing each time.
    Source& readerOf(const Source& base, int depth)
    {
        Source& reader = readers_[{base.index.get(), depth}];
        // A second reader of the text is made with another() the first time only, then reused for
        // every call at that depth.
        if (!reader.text) reader = {base.text->another(), base.index};
        return reader;
    }

    Outcome execute(Source& source, const Block& block, int depth)
    {
        // Unreadable text is warned about once per line, however often the line runs.
        if (!block.unreadable.empty() && unreadableLines_.insert(block.line).second)
            warn(block.line, "непонятное в кадре: «" + visibleText(block.unreadable) + "»");
        bool moveWord = false, dwell = false, home = false;
        std::optional<int> motion;
        for (const Word& w : block.words) {
            if (w.letter != 'G') continue;
            // G words in tenths: G1 is 10, G17 is 170, G43.4 is 434 and falls to the default.
            const int g = static_cast<int>(std::lround(w.value * 10));
            switch (g) {
            case 0: case 10: case 20: case 30: motion = g / 10; break;
            case 40: dwell = true; break;
            case 170: case 180: case 190: plane_ = g / 10; break;
            case 200: inch_ = true; break;
            case 210: inch_ = false; break;
            case 280: case 300: home = true; break;
            case 900: absolute_ = true; break;
            case 910: absolute_ = false; break;
            case 940: feedPerRev_ = false; break;
            case 950: feedPerRev_ = true; break;
            // On a lathe G98/G99 switch feed per minute or per revolution; elsewhere they set the
            // cycle's return level.
            case 980: if (m_.lathe) feedPerRev_ = false; else returnToInitial_ = true; break;
            case 990: if (m_.lathe) feedPerRev_ = true; else returnToInitial_ = false; break;
            case 400: compensation_ = false; break;
            case 410: case 420:
                compensation_ = true;
                note("коррекция на радиус инструмента: показан программный путь");
                break;
            case 430: case 440:
                if (const Word* h = block.find('H')) lengthOffset_ = static_cast<int>(h->value);
                break;
            case 490: lengthOffset_ = 0; break;
            case 540: case 550: case 560: case 570: case 580: case 590: workOffset_ = g / 10; break;
            case 800: cycleOn_ = false; break;
            case 730: case 740: case 760: case 810: case 820: case 830: case 840: case 850: case 860: case 870: case 880: case 890:
                cycleOn_ = true;
                // The cycle's initial level is the Z at the block that starts it.
                initialZ_ = pos_[2];
                if (g == 730 || g == 830) note("прерывистое сверление показано одним ходом");
                break;
            default: {
                std::string code = "неизвестный код G";
                code += std::to_string(g / 10);
                // A G code with tenths is shown with them: 125 gives "G12.5".
                if (g % 10) code += '.', code += std::to_string(g % 10);
                warn(block.line, code);
            }
            }
        }
        // A motion G ends any drilling cycle.
        if (motion) {
            motion_ = *motion;
            cycleOn_ = false;
        }
        for (const Word& w : block.words) {
            switch (w.letter) {
            // F is held in millimetres; under G95 it is millimetres per revolution.
            case 'F': feed_ = inch_ ? w.value * 25.4 : w.value; break;
            case 'S': rpm_ = w.value; break;
            case 'M':
                // The spindle starts with the block's move; it stops after it.
                if (w.value == 3 || w.value == 4) {
                    spindleOn_ = true;
                    spindle_ = static_cast<int>(w.value);
                }
                if (w.value == 7 || w.value == 8 || w.value == 9) coolant_ = static_cast<int>(w.value);
                break;
            case 'T':
                if (m_.lathe) {
                    const int code = static_cast<int>(w.value);
                    // Codes of 100 or more take the tool from the hundreds, so T0303 is tool 3,
                    // and smaller codes are the tool itself, so T5 is tool 5.
                    if (code / 100 != 0 || code < 100) toolChange(block.line, code >= 100 ? code / 100 : code);
                } else {
                    // On a mill T only preselects the tool; M06 in the last pass makes the change.
                    nextTool_ = static_cast<int>(w.value);
                }
                break;
            case 'X': case 'Y': case 'Z': case 'U': case 'W': moveWord = true; break;
            case 'G': case 'N': case 'O': case 'I': case 'J': case 'K': case 'R': case 'P': case 'Q': case 'L': case 'D': case 'H':
            case 'E': case 'A': case 'B': case 'C': case 'V': break;
            default: warn(block.line, std::string("неизвестное слово ") + w.letter);
            }
        }
        // The target of the block's axis words.
        Point target = pos_;
        // U and W always add to the position; X, Y and Z do under G91. On a lathe X50 puts the
        // target at radius 25.
        const auto setAxis = [&](char letter, int axis, bool incremental) {
            const Word* w = block.find(letter);
            if (!w) return;
            double value = mm(*w);
            if (m_.lathe && axis == 0) value /= 2;  // a diameter
            target[static_cast<std::size_t>(axis)] = incremental || !absolute_ ? pos_[static_cast<std::size_t>(axis)] + value : value;
        };
        setAxis('X', 0, false);
        setAxis('Y', 1, false);
        setAxis('Z', 2, false);
        if (m_.lathe) {
            setAxis('U', 0, true);
            setAxis('W', 2, true);
        }
        // P is read as milliseconds and X as seconds: G04 P500 adds 0.5 s, G04 X2 adds 2 s. X here
        // is no move.
        if (dwell) {
            if (const Word* p = block.find('P'))
                f_.seconds += p->value / 1000;
            else if (const Word* x = block.find('X'))
                f_.seconds += x->value;
            moveWord = false;
        }
        if (home) {
            // Through the intermediate point; the machine's zero is not in the
            // program's coordinates, so the path stops there.
            if (moveWord) rapid(block.line, target);
            note("G28/G30: путь показан до промежуточной точки");
            moveWord = false;
        }
        if (moveWord) {
            if (cycleOn_)
                cycle(block, target);
            else if (motion_ == 0)
                rapid(block.line, target);
            else if (motion_ == 1)
                linear(block.line, target);
            else
                arc(block, target, motion_ == 2);
        } else if (cycleOn_ && motion_ >= 0 && (block.find('Z') || block.find('R'))) {
            cycle(block, target);
        }
        // M words act after the block's move, so M05 stops the spindle after it, and M98 or M30
        // run once the move is done.
        Outcome outcome = Outcome::Next;
        for (const Word& w : block.words) {
            if (w.letter != 'M') continue;
            switch (static_cast<int>(w.value)) {
            case 5:
                spindleOn_ = false;
                spindle_ = 5;
                break;
            case 6:
                // M06 takes the last T given; with none it changes to tool 0.
                if (!m_.lathe) toolChange(block.line, nextTool_);
                break;
            case 2: case 30:
                f_.ends = true;
                outcome = Outcome::End;
                break;
            case 98:
                if (call(source, block, depth) == Outcome::End) outcome = Outcome::End;
                break;
            case 99:
                // M99 in the main program ends it the way M30 does.
                if (depth == 0) f_.ends = true;
                outcome = depth == 0 ? Outcome::End : Outcome::Return;
                break;
            default: break;
            }
        }
        return outcome;
    }

    const MachineSettings& m_;
    const ProgramLookup& lookup_;
    Facts& f_;
    Toolpath* path_;
    std::vector<BlockState>* states_ = nullptr;
    int tool_ = 0;
    // Start state: G54, no length offset, spindle stopped (M05), coolant off (M09).
    int workOffset_ = 54, lengthOffset_ = 0, spindle_ = 5, coolant_ = 9;
    bool compensation_ = false;
    Point pos_{};
    int plane_ = 17;
    int motion_ = 0;
    bool absolute_ = true, inch_ = false, feedPerRev_ = false;
    double feed_ = 0, rpm_ = 0;
    bool spindleOn_ = false;
    int nextTool_ = 0;
    // The drilling cycle's return to the initial level (G98) is the default.
    bool cycleOn_ = false, returnToInitial_ = true;
    double initialZ_ = 0, rLevel_ = 0, cycleZ_ = 0;
    bool travelWarned_[3] = {false, false, false};
    std::int64_t blocksRun_ = 0;
    std::size_t mainBlocks_ = 0;
    std::array<BlockReader, MaxCallDepth + 1> blockReaders_;  // one a depth
    std::set<std::pair<int, std::string>> warned_;
    std::set<int> unreadableLines_;
    std::map<unsigned long, Source> lookedUp_;
    // Readers of the texts above, so declared after them.
    std::map<std::pair<const ProgramIndex*, int>, Source> readers_;
};

std::string millimetres(double value)
{
    char text[32];
    // Values under half a thousandth print as 0.000, so a tiny negative number never shows as
    // "-0.000".
    std::snprintf(text, sizeof text, "%.3f", std::abs(value) < 0.0005 ? 0.0 : value);
    return text;
}

}  // namespace

void Extents::add(const std::array<double, 3>& point)
{
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // The first point added sets both min and max on every axis.
        if (empty || point[axis] < min[axis]) min[axis] = point[axis];
        if (empty || point[axis] > max[axis]) max[axis] = point[axis];
    }
    empty = false;
}

Facts programFacts(std::unique_ptr<ProgramText> text, const MachineSettings& machine, const ProgramLookup& lookup, Toolpath* path)
{
    Facts facts;
    facts.bytes = static_cast<std::int64_t>(text->size());
    Source source = sourceOf(std::move(text));
    facts.blocks = source.index->blocks;
    facts.number = source.index->firstNumber;
    facts.firstComment = visibleText(source.index->firstComment);
    Interpreter interpreter(machine, lookup, facts, path);
    interpreter.run(source, Position{}, 0);
    if (!facts.ends && !facts.uncertainFromLine) facts.warnings.push_back({0, "нет M02 или M30"});
    return facts;
}

Facts programFacts(std::string_view text, const MachineSettings& machine, const ProgramLookup& lookup, Toolpath* path)
{
    return programFacts(std::make_unique<TextInMemory>(text), machine, lookup, path);
}

std::pair<std::vector<BlockState>, int> blockStates(std::string_view text, const MachineSettings& machine)
{
    Facts facts;
    Source source = sourceOf(std::make_unique<TextInMemory>(text));
    facts.number = source.index->firstNumber;
    std::vector<BlockState> states;
    // No lookup and no toolpath: calls to other files are not followed, and only the states and
    // the first uncertain line come back.
    Interpreter interpreter(machine, nullptr, facts, nullptr);
    interpreter.keepStates(&states);
    interpreter.run(source, Position{}, 0);
    return {std::move(states), facts.uncertainFromLine};
}

std::string durationText(double seconds)
{
    // Past a hundred thousand hours a figure says nothing more.
    constexpr double Longest = 100000.0 * 3600;
    // The negated test also sends NaN to this text.
    if (!(seconds < Longest)) return "больше 100000:00:00";
    const auto whole = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
    char text[32];
    // 3725.4 s rounds to 3725 and prints "1:02:05"; negative times print as 0:00:00.
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

std::vector<std::string> factsText(const Facts& f)
{
    std::vector<std::string> lines;
    lines.push_back("программа: " + (f.number ? "O" + std::to_string(*f.number) : std::string("без номера")) +
                    (f.firstComment.empty() ? std::string() : " (" + f.firstComment + ")"));
    lines.push_back("размер: " + std::to_string(f.bytes) + " байт, кадров: " + std::to_string(f.blocks));
    std::string tools = "инструменты:";
    for (const ToolCall& t : f.tools) tools += " T" + std::to_string(t.tool) + " (строка " + std::to_string(t.line) + ")";
    lines.push_back(f.tools.empty() ? "инструменты: нет" : tools);
    static const char axes[] = "XYZ";
    for (const auto& [what, extents] : {std::pair{"на подаче", &f.feedExtents}, std::pair{"на быстром ходу", &f.rapidExtents}}) {
        if (extents->empty) continue;
        std::string line = std::string("границы ") + what + ":";
        for (std::size_t axis = 0; axis < 3; ++axis)
            line += std::string(" ") + axes[axis] + " " + millimetres(extents->min[axis]) + "…" + millimetres(extents->max[axis]);
        lines.push_back(line);
    }
    lines.push_back("путь: на подаче " + millimetres(f.feedLengthMm) + " мм, на быстром ходу " + millimetres(f.rapidLengthMm) + " мм");
    const std::string time = durationText(f.seconds);
    // "около" marks every time except the over-limit text.
    lines.push_back("время: " + (time.rfind("больше", 0) == 0 ? time : "около " + time));
    if (f.uncertainFromLine)
        lines.push_back("путь после строки " + std::to_string(f.uncertainFromLine) + " не определён (" + f.uncertainWhy + ")");
    for (const std::string& n : f.notes) lines.push_back("примечание: " + n);
    for (const Warning& w : f.warnings)
        lines.push_back("предупреждение" + (w.line ? " (строка " + std::to_string(w.line) + ")" : std::string()) + ": " + w.text);
    return lines;
}

}  // namespace kv::program
