// Reading an SVG document back through libxml2, for the report's tests: a strict parse and
// XPath queries with the SVG namespace bound to "s".
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <vector>

namespace tavik::test {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Strict: no recovery, no network, no entity expansion beyond XML's own. Empty when the text
// is not well-formed.
inline Doc parse_svg(const std::string& svg) {
  return Doc(xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "report.svg", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

inline std::vector<xmlNode*> select(xmlDoc* doc, const std::string& xpath,
                                    xmlNode* from = nullptr) {
  std::vector<xmlNode*> nodes;
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(ctx, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
  if (from != nullptr) ctx->node = from;
  xmlXPathObject* r = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
  if (r != nullptr && r->nodesetval != nullptr) {
    for (int k = 0; k < r->nodesetval->nodeNr; ++k) nodes.push_back(r->nodesetval->nodeTab[k]);
  }
  xmlXPathFreeObject(r);
  xmlXPathFreeContext(ctx);
  return nodes;
}

inline std::string attribute(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, BAD_CAST name);
  std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

inline std::string content(xmlNode* node) {
  xmlChar* v = xmlNodeGetContent(node);
  std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

}  // namespace tavik::test
