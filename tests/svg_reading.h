// Reading an SVG document back through libxml2, for the report's tests: a strict parse and
// XPath queries with the SVG namespace bound to "s".
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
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

// The points of a path of moves and lines ("M1 2L3 4..."), in order.
inline std::vector<std::pair<double, double>> path_points(const std::string& d) {
  std::vector<std::pair<double, double>> points;
  std::istringstream in(d);
  for (char op; in >> op;) {
    double x = 0, y = 0;
    if (!(in >> x >> y)) break;
    points.emplace_back(x, y);
  }
  return points;
}

// What a chart's value axis spans, read from its frame and its tick labels (at least two):
// the values at the bottom and the top of the frame.
struct ValueSpan {
  double bottom = 0;
  double top = 0;
  double frame_top = 0;  // in pixels
  double frame_bottom = 0;
};

inline ValueSpan value_span(xmlDoc* doc, xmlNode* chart) {
  ValueSpan span;
  const auto frames = select(doc, "./s:rect[@class='frame']", chart);
  const auto ticks = select(doc, "./s:text[@class='end']", chart);
  if (frames.empty() || ticks.size() < 2) return span;
  span.frame_top = std::stod(attribute(frames[0], "y"));
  span.frame_bottom = span.frame_top + std::stod(attribute(frames[0], "height"));
  const double v0 = std::stod(content(ticks.front()));
  const double v1 = std::stod(content(ticks.back()));
  const double y0 = std::stod(attribute(ticks.front(), "y"));
  const double y1 = std::stod(attribute(ticks.back(), "y"));
  const auto at = [&](double y) { return v0 + (y - y0) * (v1 - v0) / (y1 - y0); };
  span.bottom = at(span.frame_bottom + 4);  // a label sits 4 below its tick
  span.top = at(span.frame_top + 4);
  return span;
}

}  // namespace tavik::test
