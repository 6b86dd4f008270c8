#include "ftp/xmldocument.h"

#include <pugixml.hpp>

namespace kv {

TXmlNode::TXmlNode() = default;

TXmlNode::TXmlNode(const pugi::xml_node& node)
    : node_(node ? std::make_shared<pugi::xml_node>(node) : nullptr)
{
}

bool TXmlNode::IsNull() const { return !node_; }

namespace {
const pugi::xml_node& nodeOf(const std::shared_ptr<const void>& p)
{
    return *static_cast<const pugi::xml_node*>(p.get());
}
}  // namespace

std::string TXmlNode::Tag() const { return node_ ? nodeOf(node_).name() : ""; }

std::string TXmlNode::Content() const { return node_ ? nodeOf(node_).text().get() : ""; }

std::string TXmlNode::ChildContent(const std::string& tag) const
{
    return node_ ? nodeOf(node_).child(tag.c_str()).text().get() : "";
}

TXmlNode TXmlNode::NextSibling() const
{
    if (!node_) return {};
    pugi::xml_node next = nodeOf(node_).next_sibling();
    while (next && next.type() != pugi::node_element) next = next.next_sibling();
    return TXmlNode(next);
}

TXmlDocument::TXmlDocument() : document_(std::make_unique<pugi::xml_document>()) {}
TXmlDocument::~TXmlDocument() = default;

void TXmlDocument::Clear() { document_->reset(); }

bool TXmlDocument::LoadXml(const std::string& text)
{
    const auto result = document_->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) document_->reset();
    return static_cast<bool>(result);
}

TXmlNode TXmlDocument::FirstChild() const
{
    pugi::xml_node child = document_->document_element().first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    return TXmlNode(child);
}

}  // namespace kv
