// Mustache templates: our own renderer on zarn::Json, the product's helpers, and
// the lookup of template files (user root, then custom, then shipped templates).
//
// Syntax: standard mustache (interpolation, sections, inverted sections, comments,
// partials with indentation, set delimiters, standalone lines) plus {{.}},
// {{-index}} (1-based), {{#-first}}, {{#-last}}, {{#-odd}}, {{"text}} (translated),
// helper calls {{NAME arg, arg}} and helper sections {{#NAME args}}...{{/NAME}}.
// Hostile templates raise Exception naming the line: unclosed tags and sections,
// closing tags that do not match, sections nested deeper than 512, partials nested
// deeper than 64, renders past the work or output ceiling. An unknown partial renders
// empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/zarn_errors.h"
#include "core/zarn_json.h"

namespace zarn {

using TStringArray = std::vector<std::string>;

// ---- Rendering -------------------------------------------------------------

// Partial name (file name with extension) -> template text.
using TMustachePartials = std::map<std::string, std::string>;

// Translation of {{"text}} tags; the default returns the text unchanged.
using TMustacheTranslate = std::function<std::string(const std::string&)>;
void SetMustacheTranslate(TMustacheTranslate translate);

// Ceilings of one render: every node visited is a step. The defaults fit a report of
// 50,000 rows; past either one the render raises Exception.
struct TMustacheLimits {
  uint64_t maxWork = 20'000'000;
  size_t maxOutput = size_t{256} << 20;
};
void SetMustacheLimits(const TMustacheLimits& limits);
TMustacheLimits MustacheLimits();

inline constexpr int kMustacheMaxPartialDepth = 64;
inline constexpr int kMustacheMaxSectionDepth = 512;

// A parsed template. Parse() caches by text (thread-safe, LRU of 256 entries).
class TZarnMustache {
 public:
  struct TNode;
  static std::shared_ptr<const TZarnMustache> Parse(const std::string& templateText);
  // Renders with the product's helpers; partials may be null.
  std::string Render(const Json& context, const TMustachePartials* partials,
                     bool escapeHtml) const;
  void RenderTo(std::string& out, const Json& context, const TMustachePartials* partials,
                bool escapeHtml) const;

  explicit TZarnMustache(std::vector<TNode> nodes);
  ~TZarnMustache();
  const std::vector<TNode>& Nodes() const { return *nodes_; }
  // Whether a partial tag appears anywhere in the template.
  bool UsesPartials() const;

 private:
  std::unique_ptr<std::vector<TNode>> nodes_;
};

// The text of a value in a template: strings as they are, numbers in their JSON
// form, booleans true/false, null or absent "", documents as compact JSON.
std::string MustacheValueText(const Json* value);
// Section truth: absent, null, false, "", 0, 0.0, [] and {} are false.
bool MustacheTruthy(const Json* value);
std::string HtmlEscape(std::string_view text);

// Renders templateText with context, the product's helpers and the partials of
// applicationName ("partials" subfolder). Returns the rendered text.
std::string RenderMustache(const std::string& templateText, const Json& context, bool escapeHtml,
                           const std::string& applicationName = "");
// There is one JSON type, so the document form is the same call.
std::string RenderMustacheSO(const std::string& templateText, const Json& context,
                             bool escapeHtml, const std::string& applicationName = "");
// Context given as JSON text; text that does not parse raises Exception.
std::string RenderMustacheJson(const std::string& templateText, const std::string& contextJson,
                               bool escapeHtml, const std::string& applicationName = "");

// ---- Template lookup --------------------------------------------------------

// The three roots in search order and the two-letter language code.
struct TTemplateRoots {
  std::string user;     // <user application data>/templates
  std::string custom;   // <base>/custom_templates
  std::string shipped;  // <base>/templates
  std::string language;
};
// Roots of applicationName (empty: the running program's name).
TTemplateRoots TemplateRoots(const std::string& applicationName);

// "status.json" -> "status.fr.json".
std::string LocalisedTemplateName(const std::string& name, const std::string& language);

// Path of the template, or "" when none exists. With tried, every candidate is
// visited: existing ones are appended, missing ones too unless existingOnly.
std::string FindTemplateFile(const TTemplateRoots& roots, const std::string& name,
                             const std::string& subfolder, bool existingOnly, bool allowDefault,
                             TStringArray* tried);
std::string FindTemplateFile(const std::string& name, const std::string& applicationName,
                             const std::string& subfolder, bool existingOnly, bool allowDefault,
                             TStringArray* tried);
std::string FindFirstTemplateFile(const TTemplateRoots& roots, const TStringArray& names,
                                  const std::string& subfolder, bool existingOnly,
                                  TStringArray* tried);
std::string FindFirstTemplateFile(const TStringArray& names, const std::string& applicationName,
                                  const std::string& subfolder, bool existingOnly,
                                  TStringArray* tried);
// Content of the template found (defaults allowed), or "".
std::string LoadTemplate(const TTemplateRoots& roots, const std::string& name);
std::string LoadTemplate(const std::string& name, const std::string& applicationName);

// Registers the partial files of <shipped>/<subfolder> (.css .html .png .jpg
// .json .txt, no inner extension) with the content FindTemplateFile finds for
// them; returns their paths in listing order.
TStringArray LoadMustachePartials(TMustachePartials& list, const TTemplateRoots& roots,
                                  const std::string& subfolder);
TStringArray LoadMustachePartials(TMustachePartials& list, const std::string& applicationName,
                                  const std::string& subfolder);
// The same list, cached per (roots, subfolder) and rebuilt when the folder or a
// listed file changes its modification time.
std::shared_ptr<const TMustachePartials> CachedMustachePartials(const TTemplateRoots& roots,
                                                                const std::string& subfolder);

}  // namespace zarn
