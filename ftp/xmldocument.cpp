#include "ftp/xmldocument.h"

namespace kv {

std::string TXmlNode::Tag() const { return node_.name(); }

std::string TXmlNode::Content() const { return node_.text().get(); }

std::string TXmlNode::ChildContent(const std::string& tag) const { return node_.child(tag.c_str()).text().get(); }

TXmlNode TXmlNode::NextSibling() const
{
    pugi::xml_node next = node_.next_sibling();
    while (next && next.type() != pugi::node_element) next = next.next_sibling();
    return TXmlNode(next);
}

void TXmlDocument::Clear() { document_.reset(); }

bool TXmlDocument::LoadXml(const std::string& text)
{
    const auto result = document_.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!result) document_.reset();
    return static_cast<bool>(result);
}

TXmlNode TXmlDocument::FirstChild() const
{
    pugi::xml_node child = document_.document_element().first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    return TXmlNode(child);
}

}  // namespace kv
