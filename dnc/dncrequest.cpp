/*
 * Reads a request a machine punches as its program's first comment (LIST, LIST=pattern, PRG=name,
 * O-number or bare digits), plus an optional (RESTART=…) block. Requested names are checked, then
 * looked up across folders in order through a set of candidate file names, and the first folder
 * with any match decides. Listing matches a glob case-insensitively across all folders and caps
 * the result. Only regular files, or links resolving inside their folder, are ever found or
 * listed. The answer to a request is built as a short program of comment lines.
 */
#include "dnc/dncrequest.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fnmatch.h>
#include <set>

namespace kv::dnc {
namespace {

namespace fs = std::filesystem;

// The empty extension lets the bare stem itself match.
const char* const Extensions[] = {"", ".nc", ".txt", ".tap", ".cnc", ".prg", ".min", ".mpf"};

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The first comment's text, or nullopt.
std::optional<std::string> firstComment(std::string_view program)
{
    // Only the first '(' and the next ')' count; "(PRG=12" with no close gives nullopt.
    const auto open = program.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = program.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(program.substr(open + 1, close - open - 1));
}

// The file names a request may mean, in upper case.
std::set<std::string> meant(const std::string& wanted)
{
    std::vector<std::string> stems;
    // For "0012": number "12", padded "0012", stems O12, O0012, O00012, 12 and 0012, each with
    // every extension. All zeros become "0".
    if (allDigits(wanted)) {
        // As text: a number of any length is a name, never an overflow.
        const auto first = wanted.find_first_not_of('0');
        const std::string number = first == std::string::npos ? "0" : wanted.substr(first);
        std::string padded = number;
        if (padded.size() < 4) padded.insert(0, 4 - padded.size(), '0');
        stems = {"O" + number, "O" + padded, "O0" + padded, number, padded};
    } else {
        stems = {upper(wanted)};
    }
    std::set<std::string> names;
    for (const std::string& stem : stems)
        for (const char* extension : Extensions) names.insert(upper(stem + extension));
    return names;
}

// A plain file of the folder, or a link to one that stays inside it.
bool servable(const fs::path& folder, const fs::directory_entry& entry)
{
    // A link is served only when its resolved target lies under the resolved folder, compared with
    // a trailing slash so a sibling folder with a longer name does not pass.
    std::error_code error;
    if (entry.is_symlink(error)) {
        const fs::path target = fs::canonical(entry.path(), error);
        const fs::path inside = fs::canonical(folder, error);
        if (error) return false;
        const std::string base = inside.generic_string() + "/";
        if (target.generic_string().compare(0, base.size(), base) != 0) return false;
        return fs::is_regular_file(target, error);
    }
    return entry.is_regular_file(error);
}

std::string asciiOnly(const std::string& text)
{
    std::string shown;
    // Parentheses are replaced so a line cannot close the answer's comment early; each non-ASCII
    // byte becomes one '?'.
    for (unsigned char c : text) shown += c >= 0x20 && c < 0x7F && c != '(' && c != ')' ? static_cast<char>(c) : '?';
    return shown;
}

}  // namespace

static std::optional<Request> requestIn(std::string_view program);

// The block a (RESTART=N100) comment names, as written; empty when none.
static std::string restartOf(std::string_view program)
{
    // Only the first 16 KiB is searched. The upper-case copy keeps byte positions, so offsets
    // found in it index the original text; 9 skips "(RESTART=", and at most 32 characters are
    // taken, trimmed.
    const std::string text = upper(std::string(program.substr(0, 16 * 1024)));
    const auto at = text.find("(RESTART=");
    if (at == std::string::npos) return {};
    const auto close = text.find(')', at);
    if (close == std::string::npos) return {};
    return trimBlanks(std::string(program.substr(at + 9, std::min<std::size_t>(close - at - 9, 32))));
}

std::optional<Request> parseRequest(std::string_view program)
{
    std::optional<Request> request = requestIn(program);
    // A restart block is looked for only in program requests.
    if (request && request->kind == Request::Kind::Program) request->restartAt = restartOf(program);
    return request;
}

static std::optional<Request> requestIn(std::string_view program)
{
    const auto comment = firstComment(program);
    if (!comment) return std::nullopt;
    // The upper-case key is matched, while values come from the original text, so "(list=o1*)"
    // keeps the pattern "o1*" as written.
    const std::string text = trimBlanks(*comment);
    const std::string key = upper(text);
    if (key == "LIST") return Request{Request::Kind::List, "", ""};
    if (key.rfind("LIST=", 0) == 0) return Request{Request::Kind::List, trimBlanks(text.substr(5)), ""};
    if (key.rfind("PRG=", 0) == 0) {
        const std::string wanted = trimBlanks(text.substr(4));
        // "(PRG=)" with nothing after it is no request at all.
        if (wanted.empty()) return std::nullopt;
        return Request{Request::Kind::Program, wanted, ""};
    }
    // "(O1234)" asks for "1234"; a lone "O" is not a request.
    if (key.size() > 1 && key.front() == 'O' && allDigits(key.substr(1))) return Request{Request::Kind::Program, key.substr(1), ""};
    if (allDigits(key)) return Request{Request::Kind::Program, key, ""};
    return std::nullopt;
}

std::string requestedNameProblem(const std::string& name)
{
    if (name.empty()) return "имя не задано";
    if (name.size() > MaxRequestedName) return "имя длиннее " + std::to_string(MaxRequestedName) + " знаков";
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return "в имени управляющие символы";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return "имя с путём не принимается";
    if (name == "." || name.find("..") != std::string::npos) return "имя с «..» не принимается";
    return {};
}

Lookup findRequestedProgram(const std::vector<std::string>& folders, const std::string& wanted)
{
    Lookup lookup;
    if (std::string problem = requestedNameProblem(wanted); !problem.empty()) {
        lookup.outcome = Lookup::Outcome::Refused;
        lookup.problem = problem;
        return lookup;
    }
    const std::set<std::string> names = meant(wanted);
    for (const std::string& folder : folders) {
        std::vector<fs::path> found;
        std::error_code error;
        // A folder that cannot be read, or an error while reading it, ends that folder's search
        // and moves to the next.
        for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
            if (names.count(upper(it->path().filename().string())) && servable(folder, *it)) found.push_back(it->path());
        // Two or more matches in one folder make the request ambiguous, and the message names the
        // first two in sorted order; later folders are not consulted.
        if (found.size() > 1) {
            std::sort(found.begin(), found.end());
            lookup.outcome = Lookup::Outcome::Ambiguous;
            lookup.problem = "неоднозначно: " + found[0].filename().string() + ", " + found[1].filename().string();
            return lookup;
        }
        if (found.size() == 1) {
            lookup.outcome = Lookup::Outcome::Found;
            lookup.path = found[0].string();
            return lookup;
        }
    }
    // Reached only when no folder matched; outcome keeps Lookup's default.
    lookup.problem = "не найдена";
    return lookup;
}

std::vector<std::string> listPrograms(const std::vector<std::string>& folders, const std::string& pattern, std::size_t& more)
{
    std::set<std::string> names;
    // Both the pattern and each name are upper-cased, so matching ignores case; an empty pattern
    // lists everything.
    const std::string wanted = upper(pattern.empty() ? std::string("*") : pattern);
    for (const std::string& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Names keep their on-disk spelling; the set sorts them and merges identical names
            // across folders.
            if (::fnmatch(wanted.c_str(), upper(name).c_str(), 0) == 0 && servable(folder, *it)) names.insert(name);
        }
    }
    std::vector<std::string> listed(names.begin(), names.end());
    // more counts the names cut off beyond MaxListedNames.
    more = listed.size() > MaxListedNames ? listed.size() - MaxListedNames : 0;
    if (more) listed.resize(MaxListedNames);
    return listed;
}

std::string answerProgram(unsigned long number, const std::vector<std::string>& lines)
{
    // For number 9000 and lines {"a"} the answer is "%\nO9000\n(a)\nM30\n%\n".
    std::string program = "%\nO";
    program += std::to_string(number);
    program += '\n';
    for (const std::string& line : lines) {
        program += '(';
        program += asciiOnly(line);
        program += ")\n";
    }
    return program + "M30\n%\n";
}

}  // namespace kv::dnc
