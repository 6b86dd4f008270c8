/*
 * Keeps one DncLine per machine the settings file marks as served, and brings that set in line
 * with the file on each Reload. Reload compares each running line's machine with the wanted one:
 * lines whose machine is gone or changed, or all lines when the receive limit changed, are ended,
 * then lines are started for wanted machines that have none. lock_ guards lines_ and
 * receiveLimitBytes_ and is held only briefly, so that Status, Send, Stop and the shop's callback
 * stay responsive. reloadLock_ keeps a reload from overlapping another reload or End's teardown of
 * shopLines_.
 */
#include "dnc/dncserver.h"

#include "core/settings.h"
#include "serial/serialsettings.h"

#include <algorithm>
#include <unistd.h>

namespace kv::dnc {
namespace {

// The machines the file asks to serve; each one's problem said.
std::vector<Machine> servedMachines(const TIniFile& ini, const DncServer::Say& say)
{
    std::vector<Machine> served;
    for (Machine& m : readMachines(ini)) {
        if (!m.dnc.served) continue;
        // A served machine whose fields have a problem is reported and gets no line at all.
        if (const std::string problem = machineFieldsProblem(m); !problem.empty()) {
            if (say) say("станок «" + m.name + "» не обслуживается: " + problem);
            continue;
        }
        served.push_back(std::move(m));
    }
    return served;
}

// A machine's name as one folder's name.
std::string folderNameOf(const std::string& name)
{
    std::string folder = name;
    // Slashes and control characters become '_', so "Lathe/1" becomes "Lathe_1" and stays one
    // folder under fallbackDir_.
    for (char& c : folder)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    // "." and ".." get a leading '_' so the folder never means the fallback folder itself or its
    // parent.
    return folder == "." || folder == ".." ? "_" + folder : folder;
}

void endAll(std::vector<std::shared_ptr<DncLine>>& lines)
{
    // Every line is asked to end before any is destroyed, so the lines wind down together rather
    // than one after another.
    for (auto& line : lines) line->RequestEnd();
    lines.clear();  // each destructor waits for its own thread
}

}  // namespace

// journal_ is declared after settingsPath_ and say_, so both are already set when it receives them
// here.
DncServer::DncServer(std::string settingsPath, std::string journalPath, Say say)
    : settingsPath_(std::move(settingsPath)), say_(std::move(say)), journal_(journalPath, settingsPath_, say_)
{
    // Beside the journal: the server's own folder.
    if (const auto slash = journalPath.rfind('/'); slash != std::string::npos) fallbackDir_ = journalPath.substr(0, slash) + "/dnc-unsaved";
}

DncServer::~DncServer() { End(); }

std::string DncServer::Reload()
{
    std::lock_guard reloading(reloadLock_);
    const TIniFile ini(settingsPath_);
    // Only the receive options are used; the send options are read because readShopFloorOptions
    // fills both.
    SendOptions unusedSend;
    ReceiveOptions receive;
    readShopFloorOptions(ini, unusedSend, receive);
    const std::vector<Machine> wanted = servedMachines(ini, say_);
    followShop(ini);

    std::vector<std::shared_ptr<DncLine>> ending;
    std::vector<std::string> changes;
    {
        std::lock_guard guard(lock_);
        // A line takes the limit only when it is created (environment.receiveLimitBytes), so a new
        // limit restarts every line.
        const bool limitChanged = receive.maxBytes != receiveLimitBytes_;
        receiveLimitBytes_ = receive.maxBytes;
        std::vector<std::shared_ptr<DncLine>> kept;
        for (auto& line : lines_) {
            // Lines are matched to machines by exact name here, while lineOf uses sameMachineName.
            const auto same = std::find_if(wanted.begin(), wanted.end(), [&](const Machine& m) { return m.name == line->machine().name; });
            if (same != wanted.end() && *same == line->machine() && !limitChanged) {
                kept.push_back(line);
            } else {
                changes.push_back((same == wanted.end() ? "снята «" : "перезапущена «") + line->machine().name + "»");
                ending.push_back(line);
            }
        }
        // The ends are requested under lock_, but the waits happen in endAll below, outside the
        // lock, so Status and Send are not blocked meanwhile.
        for (auto& line : ending) line->RequestEnd();
        lines_ = std::move(kept);
    }
    // The lines that go end before their ports are opened again.
    endAll(ending);
    std::lock_guard guard(lock_);
    for (const Machine& m : wanted) {
        if (std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) { return line->machine().name == m.name; })) continue;
        LineEnvironment environment;
        environment.receiveLimitBytes = receiveLimitBytes_;
        environment.fallbackDir = fallbackDir_.empty() ? std::string() : fallbackDir_ + "/" + folderNameOf(m.name);
        // With a shop server configured, a new line starts held until the shop's server answers.
        if (!shop_.empty()) environment.startHeld = "ждёт ответа сервера цеха";
        // Both callbacks capture this, so every line must end before the server does; the
        // destructor's End sees to that.
        environment.journal = [this](JournalEntry entry) { journal_.add(std::move(entry)); };
        const std::string name = m.name;
        environment.say = [this, name](const std::string& text) {
            if (say_) say_("«" + name + "»: " + text);
        };
        auto line = std::make_shared<DncLine>(m, std::move(environment));
        line->Start();
        lines_.push_back(line);
        // A restarted machine already has its "перезапущена «…»" entry, so "добавлена" is added
        // only for names no change mentions.
        if (std::none_of(changes.begin(), changes.end(), [&](const std::string& c) { return c.find("«" + m.name + "»") != std::string::npos; }))
            changes.push_back("добавлена «" + m.name + "»");
    }
    // The shop's work is woken so that it sees the new set of lines.
    if (shopLines_) shopLines_->wake();
    // For example, one line kept and one added gives "линий: 2; добавлена «…»".
    std::string summary = "линий: " + std::to_string(lines_.size());
    for (const std::string& change : changes) summary += "; " + change;
    return summary;
}

std::vector<LineStatus> DncServer::Status() const
{
    std::lock_guard guard(lock_);
    std::vector<LineStatus> list;
    for (const auto& line : lines_) list.push_back(line->Status());
    return list;
}

std::shared_ptr<DncLine> DncServer::lineOf(const std::string& machine) const
{
    std::lock_guard guard(lock_);
    for (const auto& line : lines_)
        if (sameMachineName(line->machine().name, machine)) return line;
    return nullptr;
}

int DncServer::Send(const std::string& machine, Outgoing outgoing, std::string& error)
{
    const auto line = lineOf(machine);
    if (!line) {
        error = "станок «" + machine + "» сервер DNC не обслуживает";
        return -1;
    }
    // receiveLimitBytes() takes lock_ itself, so the line is looked up and the size checked under
    // two separate locks.
    if (static_cast<std::int64_t>(outgoing.bytes.size()) > receiveLimitBytes()) {
        error = "программа больше " + std::to_string(receiveLimitBytes()) + " байт";
        return -1;
    }
    return line->Queue(std::move(outgoing), error);
}

bool DncServer::Stop(const std::string& machine)
{
    const auto line = lineOf(machine);
    if (line) line->StopWork();
    return line != nullptr;
}

void DncServer::followShop(const TIniFile& ini)
{
    const ShopConnection shop = ShopConnection::read(ini);
    // Nothing is done when the connection is still absent, or is still the same one (by shown())
    // and already has its ShopLines.
    if (shop.empty() == shop_.empty() && (shop.empty() || shop.shown() == shop_.shown()) && (shop.empty() || shopLines_)) return;
    // The old ShopLines is destroyed before the new one is made, so at most one works with the
    // shop at a time.
    shopLines_.reset();
    shop_ = shop;
    if (shop_.empty()) return;
    // pcIdentity needs a writable file, so it gets a copy of the settings.
    TIniFile writable = ini;
    const std::optional<PcIdentity> identity = pcIdentity(writable);
    char host[256] = {};
    // The PC is named by its identity and the first 8 characters of its id, else by the host name,
    // else "pc"; host is zeroed and read with one byte to spare, so it stays terminated.
    const std::string pc = identity ? identity->name + " #" + identity->id.substr(0, 8)
                                    : (::gethostname(host, sizeof host - 1) == 0 && host[0] ? std::string(host) : std::string("pc"));
    shopLines_ = std::make_unique<ShopLines>(
        shop_, pc,
        [this] {
            std::lock_guard guard(lock_);
            // The shop's work gets a copy of lines_, taken under lock_.
            return lines_;
        },
        say_);
}

void DncServer::End()
{
    {
        std::lock_guard reloading(reloadLock_);
        // ShopLines goes first, under reloadLock_, so no reload is running while it is destroyed.
        shopLines_.reset();
    }
    std::vector<std::shared_ptr<DncLine>> ending;
    {
        std::lock_guard guard(lock_);
        // lines_ is emptied under the lock and the lines are ended outside it, so Status and
        // lineOf see no lines from here on.
        ending.swap(lines_);
    }
    endAll(ending);
    // The journal is flushed only after the lines have ended, so their last entries are included.
    journal_.stopPushing();
    journal_.flush();
}

std::int64_t DncServer::receiveLimitBytes() const
{
    std::lock_guard guard(lock_);
    return receiveLimitBytes_;
}

}  // namespace kv::dnc
