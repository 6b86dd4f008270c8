// A small XML document reader for the listing document.
#pragma once

#include <pugixml.hpp>
#include <string>

namespace kv {

class TXmlNode {
public:
    TXmlNode() = default;
    bool IsNull() const { return !node_; }
    explicit operator bool() const { return !IsNull(); }

    std::string Tag() const;
    // The element's own text.
    std::string Content() const;
    // The text of the child element named `tag`, empty when there is none.
    std::string ChildContent(const std::string& tag) const;
    TXmlNode NextSibling() const;

private:
    friend class TXmlDocument;
    explicit TXmlNode(pugi::xml_node node) : node_(node) {}
    pugi::xml_node node_;
};

class TXmlDocument {
public:
    void Clear();
    // Parses UTF-8 text; false when it is not well-formed (the document is
    // then empty).
    bool LoadXml(const std::string& text);
    // The root's first child element, or a null node.
    TXmlNode FirstChild() const;

private:
    pugi::xml_document document_;
};

}  // namespace kv
