// The end of each block (line) of a program as the controller wants it,
// changed on the way to the line without changing the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

enum class EndOfBlock { AsIs, CrLf, Lf, Cr };

// "asis", "crlf", "lf" or "cr"; nullopt for anything else.
std::optional<EndOfBlock> endOfBlockNamed(std::string_view name);

// Turns every CR LF, lone LF and lone CR of the text into the chosen end of
// block. The text may come in pieces of any size: a CR at the end of one
// piece waits for the next to see whether an LF follows.
class EndOfBlockConverter {
public:
    explicit EndOfBlockConverter(EndOfBlock form) : form_(form) {}
    void convert(std::string_view in, std::string& out);
    // The end of the text: a CR still waiting is an end of block.
    void finish(std::string& out);

private:
    std::string_view ending() const;

    EndOfBlock form_;
    bool pendingCr_ = false;
};

}  // namespace kv
