// A small XML reader for the tests of JUnit reports: elements, attributes
// in quotes, text; throws nothing, says what is wrong instead.
#pragma once

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ringtest {

// One parsed element: attributes are keyed by name in a map, so their order in the text is lost,
// and child elements stay in document order; text between children is checked but not kept.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<Element> children;
};

class XmlReader {
 public:
  // The reader keeps a reference to the text, not a copy, so the string must outlive it; m_at is
  // the byte offset of the next character to read and only moves forward.
  explicit XmlReader(const std::string& text) : m_text(text) {}
  // Accepts leading space and one optional <?xml ... ?> declaration, then exactly one root element
  // and nothing but space after it. On failure, error holds the reason and the offset, and root
  // may be partly filled.
  bool document(Element* root, std::string* error) {
    skip_space();
    if (m_text.compare(m_at, 5, "<?xml") == 0) {
      const size_t end = m_text.find("?>", m_at);
      if (end == std::string::npos) return fail("unterminated declaration", error);
      m_at = end + 2;
    }
    skip_space();
    if (!element(root, error)) return false;
    skip_space();
    return m_at == m_text.size() || fail("text after the root element", error);
  }

 private:
  // Always returns false, so callers can write return fail(...); the offset reported is where
  // reading stopped.
  bool fail(const std::string& why, std::string* error) {
    *error = why + " at byte " + std::to_string(m_at);
    return false;
  }
  void skip_space() {
    while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
  }
  // Returns an empty string when the next character cannot start a name, such as '>' or '"', and
  // callers treat that as malformed.
  std::string name() {
    const size_t begin = m_at;
    while (m_at < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[m_at])) ||
                                    m_text[m_at] == '-' || m_text[m_at] == '_' || m_text[m_at] == ':'))
      ++m_at;
    return m_text.substr(begin, m_at - begin);
  }
  // Only checks the text. A '<' anywhere, or an '&' that does not start one of the five predefined
  // entities, is an error. Entities are not decoded, so the value "a &amp; b" is stored as
  // written.
  bool escaped_text(const std::string& text, std::string* error) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '<') return fail("raw '<' in text", error);
      if (text[i] != '&') continue;
      static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
      bool known = false;
      for (const char* entity : entities) known = known || text.compare(i, std::strlen(entity), entity) == 0;
      if (!known) return fail("unknown entity", error);
    }
    return true;
  }
  // Reads attributes until '/>' (an empty element, which ends here) or '>'. It then reads text and
  // children until the matching end tag. An attribute must be name="value" with no space around
  // '='.
  bool element(Element* out, std::string* error) {
    if (m_text[m_at] != '<') return fail("expected '<'", error);
    ++m_at;
    out->name = name();
    if (out->name.empty()) return fail("element without name", error);
    for (;;) {
      skip_space();
      if (m_text.compare(m_at, 2, "/>") == 0) {
        m_at += 2;
        return true;
      }
      if (m_at < m_text.size() && m_text[m_at] == '>') {
        ++m_at;
        break;
      }
      const std::string attribute = name();
      if (attribute.empty() || m_text[m_at] != '=' || m_text[m_at + 1] != '"')
        return fail("malformed attribute", error);
      m_at += 2;
      const size_t end = m_text.find('"', m_at);
      if (end == std::string::npos) return fail("unterminated attribute", error);
      const std::string value = m_text.substr(m_at, end - m_at);
      if (!escaped_text(value, error)) return false;
      // The value is checked before the duplicate test, so a repeated attribute holding a bad
      // entity reports the entity.
      if (out->attributes.count(attribute)) return fail("attribute given twice", error);
      out->attributes[attribute] = value;
      m_at = end + 1;
    }
    for (;;) {
      const size_t tag = m_text.find('<', m_at);
      if (tag == std::string::npos) return fail("unclosed <" + out->name + ">", error);
      if (!escaped_text(m_text.substr(m_at, tag - m_at), error)) return false;
      m_at = tag;
      if (m_text.compare(m_at, 2, "</") == 0) {
        m_at += 2;
        // The end tag must repeat the name exactly with '>' right after it, so </a > fails.
        if (name() != out->name || m_text[m_at] != '>') return fail("mismatched end tag", error);
        ++m_at;
        return true;
      }
      // The child is added before it is parsed, so the recursion fills it in place. Only the
      // child's own vector grows meanwhile, so back() stays valid.
      out->children.emplace_back();
      if (!element(&out->children.back(), error)) return false;
    }
  }
  const std::string& m_text;
  size_t m_at = 0;
};

// Counts direct children only, by exact name.
inline int count_children(const Element& element, const std::string& name) {
  int count = 0;
  for (const Element& child : element.children) count += child.name == name;
  return count;
}

}  // namespace ringtest
