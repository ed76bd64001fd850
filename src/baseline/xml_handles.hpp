#pragma once
// Owners for libxml2 handles, and a guard that keeps libxml2 quiet while it parses.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <string>
#include <string_view>

namespace qz::xml {

/// The options every metadata document is parsed with: go on past damaged markup, print
/// nothing, never reach the network.
inline constexpr int parse_options = XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderDeleter>;

struct StringDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using String = std::unique_ptr<xmlChar, StringDeleter>;

/// By default libxml2 prints its errors directly to stderr, which would mix into the tool's own
/// output. While a guard lives, every message of libxml2 comes here instead; the guard keeps
/// the first error so that a document that cannot be read at all gets a useful message.
class ErrorGuard {
public:
    ErrorGuard() {
        xmlSetGenericErrorFunc(this, &ErrorGuard::on_generic);
        xmlSetStructuredErrorFunc(this, &ErrorGuard::on_structured);
    }
    ~ErrorGuard() {
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        xmlSetGenericErrorFunc(nullptr, nullptr);
    }
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;

    /// Errors (not warnings) reported since the guard began.
    int errors() const { return errors_; }
    const std::string& first_error() const { return first_error_; }

private:
    static void on_generic(void*, const char*, ...) {}
    static void on_structured(void* self, xmlErrorPtr error) {
        auto* guard = static_cast<ErrorGuard*>(self);
        if (error == nullptr || error->level < XML_ERR_ERROR) {
            return;
        }
        if (guard->errors_++ == 0 && error->message != nullptr) {
            std::string message = error->message;
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
                message.pop_back();
            }
            guard->first_error_ = std::move(message);
        }
    }

    int errors_ = 0;
    std::string first_error_;
};

/// The name of an element without a namespace prefix.
inline std::string_view local_name(const xmlChar* name) {
    std::string_view text(reinterpret_cast<const char*>(name));
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

inline bool is_element(const xmlNode* node) { return node->type == XML_ELEMENT_NODE; }

/// The decoded value of an attribute, or nothing when the attribute is absent.
inline bool get_attribute(xmlNode* node, const char* name, std::string& value) {
    String text(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!text) {
        return false;
    }
    value = reinterpret_cast<const char*>(text.get());
    return true;
}

/// All text below the node, references decoded, nothing trimmed.
inline std::string text_content(const xmlNode* node) {
    String text(xmlNodeGetContent(node));
    return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

}  // namespace qz::xml
