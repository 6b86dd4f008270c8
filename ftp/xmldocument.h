// A small XML document reader for the listing document.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace kv {

class TXmlNode {
public:
    TXmlNode() = default;
    bool IsNull() const { return !node_; }
    explicit operator bool() const { return !IsNull(); }

    // Texts are the document's own, valid while it is neither cleared nor
    // loaded again.
    std::string_view Tag() const;
    // The element's own text.
    std::string_view Content() const;
    // The text of the child element named `tag`, empty when there is none.
    std::string_view ChildContent(const char* tag) const;
    TXmlNode NextSibling() const;
    // The first child element, or a null node.
    TXmlNode FirstChild() const;

private:
    friend class TXmlDocument;
    explicit TXmlNode(pugi::xml_node node) : node_(node) {}
    pugi::xml_node node_;
};

class TXmlDocument {
public:
    void Clear();
    // Parses UTF-8 text; false when it is not well-formed (the document is
    // then empty). The document keeps the text and reads it in place.
    bool LoadXml(std::string text);
    // The root's first child element, or a null node.
    TXmlNode FirstChild() const;

private:
    std::string text_;
    pugi::xml_document document_;
};

}  // namespace kv
