// A small XML document reader for the listing document.
#pragma once

#include <memory>
#include <string>

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace kv {

class TXmlNode {
public:
    TXmlNode();
    bool IsNull() const;
    explicit operator bool() const { return !IsNull(); }

    std::string Tag() const;
    // The element's own text.
    std::string Content() const;
    // The text of the child element named `tag`, empty when there is none.
    std::string ChildContent(const std::string& tag) const;
    TXmlNode NextSibling() const;

private:
    friend class TXmlDocument;
    explicit TXmlNode(const pugi::xml_node& node);
    std::shared_ptr<const void> node_;  // pugi::xml_node, kept out of the header
};

class TXmlDocument {
public:
    TXmlDocument();
    ~TXmlDocument();

    void Clear();
    // Parses UTF-8 text; false when it is not well-formed (the document is
    // then empty).
    bool LoadXml(const std::string& text);
    // The root's first child element, or a null node.
    TXmlNode FirstChild() const;

private:
    std::unique_ptr<pugi::xml_document> document_;
};

}  // namespace kv
