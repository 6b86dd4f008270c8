/*
 * Builds the Outgoing send that answers a request program: its first comment is parsed, then
 * programs are listed, one is looked up, or a restart from a block is planned. Every failure still
 * yields a short answer program (BAD REQUEST, NOT FOUND, REFUSED, AMBIGUOUS, RESTART REFUSED), so
 * the control receives something, while refusal holds the reason in words. A found program goes
 * out by its path; a restart goes out as bytes built here.
 */
#include "dnc/requestanswer.h"

#include "core/text.h"
#include "dnc/dncrequest.h"
#include "program/restart.h"

#include <fstream>
#include <sstream>

namespace kv::dnc {
namespace {

// A name from the tape as the short answer may carry it.
std::string shortened(const std::string& text) { return text.size() > 32 ? text.substr(0, 32) + "..." : text; }

const char* answerWord(Lookup::Outcome outcome)
{
    switch (outcome) {
    case Lookup::Outcome::Ambiguous:
        return "AMBIGUOUS";
    case Lookup::Outcome::Refused:
        return "REFUSED";
    // Found never reaches here, since answerRequest handles it before answerWord is called.
    default:
        return "NOT FOUND";
    }
}

}  // namespace

Outgoing answerRequest(const Machine& machine, std::string_view program, unsigned long number, bool drip)
{
    Outgoing out;
    // The request's delay applies to every answer, the refusals included.
    out.delayMs = static_cast<std::int64_t>(machine.dnc.requestDelaySeconds) * 1000;
    const std::optional<Request> request = parseRequest(program);
    if (!request) {
        out.origin = "запрос O" + std::to_string(number);
        out.refusal = "запрос не понят: нет комментария (PRG=…), (O…), (…) или (LIST)";
        out.name = "BAD REQUEST";
        out.bytes = answerProgram(number, {"BAD REQUEST"});
        return out;
    }
    if (request->kind == Request::Kind::List) {
        out.origin = "запрос (LIST" + (request->wanted.empty() ? std::string() : "=" + visibleText(request->wanted)) + ")";
        std::size_t more = 0;
        std::vector<std::string> names = listPrograms(machine.dnc.programDirs, request->wanted, more);
        // An empty list is still answered, with one "NO PROGRAMS" line.
        if (names.empty()) names.push_back("NO PROGRAMS");
        if (more > 0) names.push_back("AND " + std::to_string(more) + " MORE");
        out.name = "LIST";
        out.bytes = answerProgram(number, names);
        return out;
    }
    out.origin = "запрос (PRG=" + visibleText(request->wanted) + ")";
    const Lookup lookup = findRequestedProgram(machine.dnc.programDirs, request->wanted);
    if (lookup.outcome == Lookup::Outcome::Found && !request->restartAt.empty()) {
        // From a block: the header with the state there, then the rest.
        out.origin = "запрос (PRG=" + visibleText(request->wanted) + ")(RESTART=" + visibleText(request->restartAt) + ")";
        // With no slash, rfind's npos plus one wraps to 0 and the whole path is taken as the name.
        const std::string name = lookup.path.substr(lookup.path.rfind('/') + 1);
        std::ifstream in(lookup.path, std::ios::binary);
        std::ostringstream text;
        // The whole program is read into memory, since the restart header depends on the blocks
        // before the restart point.
        text << in.rdbuf();
        const program::Restart restart =
            program::planRestart(text.str(), {program::RestartAt::By::Sequence, request->restartAt});
        // `in` is checked after reading, so an unreadable file refuses the restart just as a
        // refusal from planRestart does.
        if (!in || !restart.refusal.empty()) {
            out.refusal = "с кадра " + visibleText(request->restartAt) + " нельзя: " + (in ? restart.refusal : std::string("файл не читается"));
            out.name = "RESTART REFUSED";
            out.bytes = answerProgram(number, {"RESTART REFUSED " + shortened(request->restartAt)});
            return out;
        }
        out.name = name + " с " + request->restartAt;
        // The header and the rest go out as bytes, with no path, since the file's own text is not
        // sent as it is.
        out.bytes = restart.header + restart.rest;
        out.drip = drip;
        return out;
    }
    if (lookup.outcome == Lookup::Outcome::Found) {
        // A whole program leaves bytes empty and names the file by path instead.
        out.path = lookup.path;
        out.name = lookup.path.substr(lookup.path.rfind('/') + 1);
        out.drip = drip;
        return out;
    }
    // The refusal joins the lookup's reason with the name asked for, shown with visibleText.
    out.refusal = lookup.problem + ": «" + visibleText(request->wanted) + "»";
    out.name = answerWord(lookup.outcome);
    out.bytes = answerProgram(number, {std::string(answerWord(lookup.outcome)) + " " + shortened(request->wanted)});
    return out;
}

}  // namespace kv::dnc
