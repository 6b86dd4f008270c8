// A request an operator types at the controller and sends up the line: a
// small program whose first comment names what it wants back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::dnc {

struct Request {
    enum class Kind { Program, List };
    Kind kind = Kind::Program;
    // A program number ("1234"), a name ("SHAFT-2.NC"), or for a list a
    // pattern with * and ? ("12*"; empty: every program).
    std::string wanted;
    // (RESTART=N100) after it: the program is sent from that block, after a
    // header with the machine's state there. Empty: from its beginning.
    std::string restartAt;
};

// The request in the program's first comment: (PRG=1234), (O1234), (1234),
// (PRG=SHAFT-2.NC), (LIST) or (LIST=12*), in either letter case; nullopt
// when the first comment is none of these or there is none.
std::optional<Request> parseRequest(std::string_view program);

inline constexpr std::size_t MaxRequestedName = 64;
inline constexpr std::size_t MaxListedNames = 200;

// Why a requested name is never looked up (a path, "..", control
// characters, longer than MaxRequestedName); empty when it may be.
std::string requestedNameProblem(const std::string& name);

struct Lookup {
    enum class Outcome { Found, NotFound, Ambiguous, Refused };
    Outcome outcome = Outcome::NotFound;
    std::string path;     // the program found
    std::string problem;  // else why not, in words
};

// The program a request wants, in the first of `folders` that has it: a
// plain file (a link only where it stays inside its folder) whose name is
// the name asked for, or the number as O1234 / O01234 / 1234, with or
// without the usual extensions, in any letter case. More than one match in
// that folder is ambiguous and sends nothing.
Lookup findRequestedProgram(const std::vector<std::string>& folders, const std::string& wanted);

// The names of the programs in `folders` that match the pattern, sorted, at
// most MaxListedNames (`more` says how many were left out).
std::vector<std::string> listPrograms(const std::vector<std::string>& folders, const std::string& pattern, std::size_t& more);

// A short program a control can show, ASCII only: "%", "O<number>", one
// comment line per text (letters outside ASCII and parentheses replaced),
// "M30", "%".
std::string answerProgram(unsigned long number, const std::vector<std::string>& lines);

}  // namespace kv::dnc
