/*
 * Wraps a pugixml document so callers step only through element nodes and read names and texts as
 * views. LoadXml keeps the text in `text_` and parses it in place, so every view points into that
 * buffer and Clear must drop the parsed tree before freeing the buffer.
 */
#include "ftp/xmldocument.h"

namespace kv {
namespace {

// Skips comments, text and other non-element nodes up to the first element at or after `node`; a
// null node, or a run with no element, gives a null node.
pugi::xml_node firstElementFrom(pugi::xml_node node)
{
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    return node;
}

}  // namespace

std::string_view TXmlNode::Tag() const { return node_.name(); }

std::string_view TXmlNode::Content() const { return node_.text().get(); }

std::string_view TXmlNode::ChildContent(const char* tag) const { return node_.child(tag).text().get(); }

TXmlNode TXmlNode::NextSibling() const { return TXmlNode(firstElementFrom(node_.next_sibling())); }

TXmlNode TXmlNode::FirstChild() const { return TXmlNode(firstElementFrom(node_.first_child())); }

void TXmlDocument::Clear()
{
    document_.reset();
    // Swapping with an empty string frees the buffer's memory as well as emptying it; this comes
    // after the reset because the tree points into this buffer.
    std::string().swap(text_);
}

bool TXmlDocument::LoadXml(std::string text)
{
    Clear();
    text_ = std::move(text);
    // Names of blanks are text too; a lone text goes into its element.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;
    const auto result = document_.load_buffer_inplace(text_.data(), text_.size(), options, pugi::encoding_utf8);
    // A failed parse leaves no partly built tree or stale text behind.
    if (!result) Clear();
    return static_cast<bool>(result);
}

// Starts below the root element, so the root itself is never returned.
TXmlNode TXmlDocument::FirstChild() const { return TXmlNode(firstElementFrom(document_.document_element().first_child())); }

}  // namespace kv
