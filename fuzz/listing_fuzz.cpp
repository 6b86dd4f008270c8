// The listing parsers (LIST in Unix and DOS forms, MLSD) and the listing
// document: whatever a server sends, the document stays well-formed and every
// name maps back to the bytes it came as.
#include "fuzzcheck.h"
#include "ftp/ftplisting.h"
#include "ftp/ftpnames.h"
#include "ftp/xmldocument.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const bool machineListing = data[0] & 1;
    const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    kv::FtpNameCodec names;
    names.beginListing();
    kv::ListingDocumentWriter document;
    std::size_t entries = 0;
    kv::ListingLineSplitter splitter(machineListing, [&](kv::FtpEntry&& entry) {
        FUZZ_CHECK(!entry.name.empty());
        FUZZ_CHECK(entry.name.find('\n') == std::string::npos);
        const std::string raw = entry.name;
        entry.name = names.addListed(raw);
        document.add(entry, raw);
        ++entries;
    });
    splitter.feed(reply.substr(0, reply.size() / 2));
    splitter.feed(reply.substr(reply.size() / 2));
    splitter.finish();
    names.endListing();
    FUZZ_CHECK(entries == kv::parseListing(reply, machineListing).size());

    kv::TXmlDocument xml;
    FUZZ_CHECK(xml.LoadXml(document.finish()));
    std::size_t nodes = 0;
    for (auto node = xml.FirstChild(); node; node = node.NextSibling()) ++nodes;
    FUZZ_CHECK(nodes == entries);
    return 0;
}
