/*
 * Parses Mustache templates into trees of nodes, renders them against JSON data, and finds
 * template and partial files on disk. A template text goes through a process-wide parse cache, and
 * the shared, read-only tree is then walked by a TRenderer made for that one render, which keeps
 * the stack of contexts and loops. Partials are parsed through the same cache while rendering.
 * Lookup runs over the user, custom and shipped roots in that order; sets of partials are cached
 * until their folders or files change.
 */
#include "core/uzarnmustache.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/json_utils.h"
#include "core/mustache_helpers.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/file_system.h"
#include "platform/folder_watch.h"

namespace zarn {

// ---- Tree ---------------------------------------------------------------------

namespace {

enum class TNodeKind { kText, kVar, kSection, kInverted, kPartial };
// The way a value tag was written; TRenderer::Write combines it with the render's escapeHtml
// setting to decide on escaping.
enum class TEscape { kDouble, kTriple, kAmpersand };

// One helper argument: a path looked up at render time when isPath is set, otherwise the literal
// fixed at parse time.
struct TArg {
  bool isPath = false;
  std::vector<std::string> path;
  Json literal;
};

}  // namespace

// One struct serves all kinds. A node with a helper uses args and leaves path empty; only sections
// have children. After parsing, a tree is shared between renders and must not be changed.
struct TZarnMustache::TNode {
  TNodeKind kind = TNodeKind::kText;
  std::string text;                // literal text, tag name or partial name
  std::vector<std::string> path;   // dotted name split; empty for "."
  TEscape escape = TEscape::kDouble;
  bool translate = false;
  TMustacheHelper helper = nullptr;
  std::string helperName;
  std::vector<TArg> args;
  std::string indent;              // standalone partial indentation
  std::vector<TNode> children;
  int line = 1;
};

TZarnMustache::TZarnMustache(std::vector<TNode> nodes)
    : nodes_(std::make_unique<std::vector<TNode>>(std::move(nodes))) {}
// Defined here because destroying the node vector needs the complete TNode.
TZarnMustache::~TZarnMustache() = default;

namespace {

using TNode = TZarnMustache::TNode;

// Guards gTranslate; readers copy the function under it and call the copy after releasing it.
std::mutex gTranslateLock;
TMustacheTranslate gTranslate;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Fail(const std::string& what, int line) {
  throw Exception("Mustache: " + what + " at line " + std::to_string(line));
}

// "a.b" gives "a" and "b", while "." gives no parts, which Resolve reads as the current context.
// Any other name gives at least one part, so LookupStack may use path[0].
std::vector<std::string> SplitPath(std::string_view name) {
  std::vector<std::string> parts;
  if (name == ".") return parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.emplace_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Splits helper arguments at commas outside "..." strings.
std::vector<std::string_view> SplitArgs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skips the escaped character, so a \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ',') {
      out.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so a helper call has at least one argument.
  out.push_back(Trim(s.substr(start)));
  return out;
}

// Anything that is not a literal becomes a path. A leading "-" is tried as a number first: "-5"
// stays a number, while "-index" is not valid JSON and falls through to a path.
TArg ParseArg(std::string_view a) {
  TArg arg;
  if (a == "true") arg.literal = true;
  else if (a == "false") arg.literal = false;
  else if (a == "null" || a.empty()) arg.literal = nullptr;
  else if (a.front() == '"' || a.front() == '-' || std::isdigit(static_cast<unsigned char>(a.front()))) {
    Json j = ReadJson(a);
    if (!j.is_discarded() && (j.is_string() || j.is_number())) {
      arg.literal = std::move(j);
      return arg;
    }
    arg.isPath = true;
    arg.path = SplitPath(a);
  } else {
    arg.isPath = true;
    arg.path = SplitPath(a);
  }
  return arg;
}

// Position of a comparison operator of the If form outside strings.
bool FindIfOperator(std::string_view s, size_t& pos, size_t& len) {
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') { inString = true; continue; }
    if (c == '<' || c == '>' || c == '=') {
      // The first operator outside strings wins, and a second character is taken along where it
      // forms one: "a<=b" gives position 1 and length 2, not "<" followed by "=b".
      pos = i;
      len = 1;
      if (i + 1 < s.size() && ((c == '<' && (s[i + 1] == '>' || s[i + 1] == '=')) ||
                               (c == '>' && s[i + 1] == '='))) {
        len = 2;
      }
      return true;
    }
  }
  return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Fills the name, or the helper call, of a variable or section tag.
void SetTagName(TNode& node, std::string_view content) {
  // Keeps the whole content even for helper calls, because closing tags and error messages refer
  // to it.
  node.text = std::string(content);
  size_t blank = content.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    std::string_view name = content.substr(0, blank);
    std::string_view rest = Trim(content.substr(blank + 1));
    // A name that is no known helper is not an error: the whole content, blanks included, is then
    // read as a path.
    TMustacheHelper helper = rest.empty() ? nullptr : ZarnMustacheHelpers().Find(name);
    if (helper) {
      node.helper = helper;
      node.helperName = std::string(name);
      size_t opPos = 0, opLen = 0;
      // "if a>=10" becomes three arguments: the path "a", the text ">=" and the number 10. Without
      // an operator, the arguments are split at commas as for other helpers.
      if (EqualsNoCase(name, "if") && FindIfOperator(rest, opPos, opLen)) {
        node.args.push_back(ParseArg(Trim(rest.substr(0, opPos))));
        TArg op;
        op.literal = std::string(rest.substr(opPos, opLen));
        node.args.push_back(std::move(op));
        node.args.push_back(ParseArg(Trim(rest.substr(opPos + opLen))));
      } else {
        for (std::string_view a : SplitArgs(rest)) node.args.push_back(ParseArg(a));
      }
      return;
    }
  }
  node.path = SplitPath(content);
}

// Builds the tree without recursion. The last entry of `levels` collects the nodes of the
// innermost open section and the first one those of the template itself, so `levels` holds one
// entry more than openSections throughout.
std::vector<TNode> ParseTemplate(const std::string& src) {
  std::string open = "{{", close = "}}";
  std::vector<std::vector<TNode>> levels(1);
  std::vector<TNode> openSections;
  size_t pos = 0;
  size_t lineCounted = 0;
  int line = 1;
  // Counts only the line breaks since the previous call, which keeps the total work linear;
  // positions must therefore not go backwards.
  auto lineAt = [&](size_t p) {
    line += static_cast<int>(std::count(src.begin() + lineCounted, src.begin() + p, '\n'));
    lineCounted = p;
    return line;
  };
  auto emitText = [&](size_t from, size_t to) {
    if (to <= from) return;
    std::vector<TNode>& level = levels.back();
    // Joins text to a text node just before it, as happens around a comment tag, so rendering has
    // fewer steps to take.
    if (!level.empty() && level.back().kind == TNodeKind::kText) {
      level.back().text.append(src, from, to - from);
    } else {
      TNode node;
      node.kind = TNodeKind::kText;
      node.text.assign(src, from, to - from);
      level.push_back(std::move(node));
    }
  };

  while (pos < src.size()) {
    size_t tagStart = src.find(open, pos);
    if (tagStart == std::string::npos) {
      emitText(pos, src.size());
      break;
    }
    int tagLine = lineAt(tagStart);
    size_t contentStart = tagStart + open.size();
    char sigil = contentStart < src.size() ? src[contentStart] : '\0';
    // Triple braces exist only with the default delimiters; after a delimiter change a "{" is
    // ordinary tag content.
    bool triple = sigil == '{' && open == "{{" && close == "}}";
    size_t closeAt;
    size_t tagEnd;
    if (triple) {
      closeAt = src.find("}}}", contentStart);
      if (closeAt == std::string::npos) Fail("unclosed tag", tagLine);
      tagEnd = closeAt + 3;
    } else {
      closeAt = src.find(close, contentStart);
      if (closeAt == std::string::npos) Fail("unclosed tag", tagLine);
      tagEnd = closeAt + close.size();
    }
    std::string_view inner(src.data() + contentStart, closeAt - contentStart);
    // A closing delimiter that starts with a sigil leaves nothing between the two.
    if (inner.empty()) Fail("empty tag", tagLine);

    // Only these kinds can take their whole line with them; value tags leave the blanks and line
    // break around them in the output.
    bool standaloneKind = sigil == '#' || sigil == '^' || sigil == '/' || sigil == '!' ||
                          sigil == '>' || sigil == '=';
    size_t lineBegin = tagStart;
    size_t after = tagEnd;
    bool standalone = false;
    if (standaloneKind) {
      while (lineBegin > 0 && IsBlank(src[lineBegin - 1])) --lineBegin;
      // A tag alone on its line removes that line. In "a\n  {{#s}}\nb" the text before the tag is
      // cut to "a\n", and reading goes on at "b", so neither the two blanks nor the line break are
      // rendered. The end of the text counts as a line end.
      if (lineBegin == 0 || src[lineBegin - 1] == '\n') {
        size_t p = tagEnd;
        while (p < src.size() && IsBlank(src[p])) ++p;
        if (p == src.size()) {
          standalone = true;
          after = p;
        } else if (src[p] == '\n') {
          standalone = true;
          after = p + 1;
        } else if (src[p] == '\r' && p + 1 < src.size() && src[p + 1] == '\n') {
          standalone = true;
          after = p + 2;
        }
      }
    }
    if (standalone) emitText(pos, lineBegin);
    else emitText(pos, tagStart);
    pos = standalone ? after : tagEnd;

    switch (sigil) {
      case '!':
        break;
      case '=': {
        // For "{{=<% %>=}}" this is "<% %>=", which must end in "=" and hold two parts separated
        // by a blank. The new pair applies from the next tag on, since this tag's end is already
        // known.
        std::string_view d = inner.substr(1);
        if (d.empty() || d.back() != '=') Fail("bad delimiter tag", tagLine);
        d = Trim(d.substr(0, d.size() - 1));
        size_t blank = d.find_first_of(" \t");
        if (blank == std::string_view::npos) Fail("bad delimiter tag", tagLine);
        std::string_view o = Trim(d.substr(0, blank)), c = Trim(d.substr(blank));
        if (o.empty() || c.empty() || o.find('=') != std::string_view::npos ||
            c.find('=') != std::string_view::npos)
          Fail("bad delimiter tag", tagLine);
        open = std::string(o);
        close = std::string(c);
        break;
      }
      case '#':
      case '^': {
        // Bounds the depth of the tree, since the renderer and AnyPartial recurse through
        // children.
        if (openSections.size() >= static_cast<size_t>(kMustacheMaxSectionDepth))
          Fail("sections nested too deep", tagLine);
        TNode node;
        node.kind = sigil == '#' ? TNodeKind::kSection : TNodeKind::kInverted;
        node.line = tagLine;
        std::string_view name = Trim(inner.substr(1));
        if (name.empty()) Fail("empty section name", tagLine);
        SetTagName(node, name);
        openSections.push_back(std::move(node));
        // Nodes read from here on belong to this section until its closing tag takes the level
        // away.
        levels.emplace_back();
        break;
      }
      case '/': {
        std::string_view name = Trim(inner.substr(1));
        if (openSections.empty()) Fail("closing tag " + std::string(name) + " without section", tagLine);
        TNode& top = openSections.back();
        // A helper section may be closed by its full text or by the helper's name alone, in any
        // letter case: "{{#if a>1}}" is closed by "{{/if}}".
        bool matches = name == top.text || (top.helper && EqualsNoCase(name, top.helperName));
        if (!matches)
          Fail("closing tag " + std::string(name) + " does not match section " + top.text, tagLine);
        // The node is moved out before pop_back, after which `top` refers to nothing. Its
        // collected level becomes its children, and only then is it added to the level around it.
        TNode node = std::move(top);
        openSections.pop_back();
        node.children = std::move(levels.back());
        levels.pop_back();
        levels.back().push_back(std::move(node));
        break;
      }
      case '>': {
        TNode node;
        node.kind = TNodeKind::kPartial;
        node.line = tagLine;
        node.text = std::string(Trim(inner.substr(1)));
        // The blanks before the tag were kept out of the text, so they are stored here and put
        // before the partial's lines instead.
        if (standalone) node.indent.assign(src, lineBegin, tagStart - lineBegin);
        levels.back().push_back(std::move(node));
        break;
      }
      default: {
        TNode node;
        node.kind = TNodeKind::kVar;
        node.line = tagLine;
        std::string_view name = inner;
        if (triple) {
          node.escape = TEscape::kTriple;
          name = inner.substr(1);
        } else if (sigil == '&') {
          node.escape = TEscape::kAmpersand;
          name = inner.substr(1);
        } else if (sigil == '"') {
          node.translate = true;
          name = inner.substr(1);
          // The closing quote may be missing. The text is not trimmed, so its blanks remain part
          // of what the translation function receives.
          if (!name.empty() && name.back() == '"') name.remove_suffix(1);
          node.text = std::string(name);
          levels.back().push_back(std::move(node));
          break;
        }
        name = Trim(name);
        if (name.empty()) Fail("empty tag", tagLine);
        SetTagName(node, name);
        levels.back().push_back(std::move(node));
        break;
      }
    }
  }
  if (!openSections.empty()) {
    const TNode& top = openSections.back();
    // Reports the innermost open section with the line where it was opened, not the end of the
    // template.
    Fail("unclosed section " + top.text, top.line);
  }
  return std::move(levels.front());
}

// ---- Parse cache ----------------------------------------------------------------

class TTemplateCache {
 public:
  // Returns the tree of a text, parsing it on first use. The list is kept with the latest used
  // entry in front and the index leads from a text to its list entry; both are touched only under
  // the lock.
  std::shared_ptr<const TZarnMustache> Get(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = index_.find(text);
      if (it != index_.end()) {
        // Splicing moves the entry to the front without copying it, so the iterator held in the
        // index stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Parsing happens outside the lock so that a long template does not hold up other threads. A
    // syntax error throws here, before anything is stored.
    auto parsed = std::make_shared<const TZarnMustache>(ParseTemplate(text));
    std::lock_guard<std::mutex> lock(lock_);
    auto it = index_.find(text);
    // Another thread may have parsed the same text meanwhile; its tree is used and ours dropped.
    if (it != index_.end()) return it->second->second;
    order_.emplace_front(text, parsed);
    // The key is a view of the string inside the list entry, not of the caller's text. List
    // entries do not move, so it stays valid until the entry goes.
    index_.emplace(order_.front().first, order_.begin());
    while (order_.size() > kCapacity) {
      // The index entry must go first, because its key points into the list entry removed next. A
      // tree still in use lives on through its shared pointer.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return parsed;
  }

 private:
  static constexpr size_t kCapacity = 256;
  using TEntry = std::pair<std::string, std::shared_ptr<const TZarnMustache>>;
  std::mutex lock_;
  std::list<TEntry> order_;
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> index_;
};

TTemplateCache& TemplateCache() {
  static TTemplateCache cache;
  return cache;
}

// ---- Rendering --------------------------------------------------------------------

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  // Start of the stretch not yet copied. For "a<b" the "a" is added when "<" is met, then the
  // replacement, and the "b" after the loop.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// A missing value and null both write nothing. Floating-point numbers, arrays and objects fall to
// the default case and appear as compact JSON, with ill-formed UTF-8 replaced so that dump does
// not throw.
void AppendValueText(std::string& out, const Json* v) {
  if (!v) return;
  switch (v->type()) {
    case Json::value_t::string: out.append(v->get_ref<const std::string&>()); break;
    case Json::value_t::null:
    case Json::value_t::discarded: break;
    case Json::value_t::number_integer: out.append(std::to_string(v->get<int64_t>())); break;
    case Json::value_t::number_unsigned: out.append(std::to_string(v->get<uint64_t>())); break;
    case Json::value_t::boolean: out.append(v->get<bool>() ? "true" : "false"); break;
    default: out.append(v->dump(-1, ' ', false, Json::error_handler_t::replace)); break;
  }
}

std::string IndentLines(const std::string& text, const std::string& indent) {
  std::string out;
  out.reserve(text.size() + indent.size() * 4);
  out.append(indent);
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // No indent follows a final line break: "a\nb\n" with two blanks gives "  a\n  b\n", so the
    // text after the partial is not shifted.
    if (text[i] == '\n' && i + 1 < text.size()) out.append(indent);
  }
  return out;
}

// Place in the array being looped over: index counts from 0, while the "-index" a template sees
// counts from 1.
struct TLoop {
  size_t index;
  size_t count;
};

std::mutex gLimitsLock;
TMustacheLimits gLimits;

// State of one render. The stack holds plain pointers into the caller's data or into scratch
// values of active calls, so these must outlive their place on it. A failure throws without
// undoing depth counters or stacks, so a renderer must not be used again after one.
class TRenderer {
 public:
  TRenderer(std::string& out, const TMustachePartials* partials, bool escapeHtml)
      : out_(out), partials_(partials), escapeHtml_(escapeHtml), limits_(MustacheLimits()),
        outStart_(out.size()) {}

  void Run(const std::vector<TNode>& nodes, const Json& context) {
    stack_.push_back(&context);
    RenderNodes(nodes);
    stack_.pop_back();
  }

 private:
  // Finds what a path stands for, or null. Loop values are computed into `scratch`, so the
  // returned pointer may be used only while `scratch` lives unchanged.
  const Json* Resolve(const std::vector<std::string>& path, Json& scratch) const {
    if (path.empty()) return stack_.back();
    const std::string& first = path[0];
    if (!first.empty() && first[0] == '-' && path.size() == 1) {
      // Outside a loop a single name starting with "-" gives nothing, even if the data has such a
      // member. Inside one, an unknown name of that form is looked up in the data.
      if (loops_.empty()) return nullptr;
      const TLoop& loop = loops_.back();
      // For the first of three items: index 1, first and odd true, last false.
      if (first == "-index") scratch = static_cast<int64_t>(loop.index + 1);
      else if (first == "-first") scratch = loop.index == 0;
      else if (first == "-last") scratch = loop.index + 1 == loop.count;
      else if (first == "-odd") scratch = (loop.index + 1) % 2 == 1;
      else return LookupStack(path);
      return &scratch;
    }
    return LookupStack(path);
  }

  const Json* LookupStack(const std::vector<std::string>& path) const {
    const Json* cur = nullptr;
    // Searches from the innermost context outwards for the first part only. Once that is found the
    // search is settled: if an inner "a" has no "b", "a.b" gives nothing although an outer "a" may
    // have one.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      const Json* frame = *it;
      if (frame->is_object()) {
        auto found = frame->find(path[0]);
        if (found != frame->end()) {
          cur = &*found;
          break;
        }
      }
    }
    if (!cur) return nullptr;
    for (size_t i = 1; i < path.size(); ++i) {
      cur = Member(*cur, path[i]);
      if (!cur) return nullptr;
    }
    return cur;
  }

  static const Json* Member(const Json& v, const std::string& name) {
    if (v.is_object()) {
      auto found = v.find(name);
      return found == v.end() ? nullptr : &*found;
    }
    // Digits select an array item counted from 0, as in "items.0.name". Fewer than ten digits keep
    // the number within what stoul can return; an index past the end gives null.
    if (v.is_array() && !name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        name.size() < 10) {
      size_t index = std::stoul(name);
      return index < v.size() ? &v[index] : nullptr;
    }
    return nullptr;
  }

  Json CallHelper(const TNode& node) {
    Json scratch;
    // Returns a copy, because the arguments share one scratch value and the next lookup may
    // overwrite it.
    auto argValue = [&](const TArg& arg) -> Json {
      if (!arg.isPath) return arg.literal;
      const Json* v = Resolve(arg.path, scratch);
      return v ? *v : Json();
    };
    // A single argument is passed bare and several as one array, so a helper sees no difference
    // between one argument that is an array and a list of arguments.
    if (node.args.size() == 1) return CallMustacheHelper(node.helper, argValue(node.args[0]));
    Json array = Json::array();
    for (const TArg& arg : node.args) array.push_back(argValue(arg));
    return CallMustacheHelper(node.helper, array);
  }

  void Write(std::string_view text, TEscape escape) {
    // With escapeHtml set, double braces escape and triple ones do not; with it off, the two swap
    // roles. The "&" form writes the text raw in both cases.
    bool escaped = escape == TEscape::kDouble ? escapeHtml_
                   : escape == TEscape::kTriple ? !escapeHtml_
                                                : false;
    if (escaped) AppendHtmlEscaped(out_, text);
    else out_.append(text);
  }

  void WriteValue(const Json* v, TEscape escape) {
    if (!v) return;
    if (v->is_string()) {
      Write(v->get_ref<const std::string&>(), escape);
      return;
    }
    std::string text;
    AppendValueText(text, v);
    Write(text, escape);
  }

  // Nested sections and partials multiply; the depth caps bound neither work nor output.
  void Charge(const TNode& node) {
    // Counts one step for a node each time it is rendered, so a section of 10 nodes over 1000
    // items costs 10000 steps.
    if (++work_ > limits_.maxWork)
      Fail("rendering takes more than " + std::to_string(limits_.maxWork) + " steps", node.line);
    // Counts only what this render added, not what the caller's string held before. The test comes
    // before a node is rendered, so the output can pass the limit by what one node writes.
    if (out_.size() - outStart_ > limits_.maxOutput)
      Fail("output is larger than " + std::to_string(limits_.maxOutput) + " bytes", node.line);
  }

  void RenderNodes(const std::vector<TNode>& nodes) {
    for (const TNode& node : nodes) {
      Charge(node);
      switch (node.kind) {
        case TNodeKind::kText:
          out_.append(node.text);
          break;
        case TNodeKind::kVar:
          RenderVar(node);
          break;
        case TNodeKind::kSection:
        case TNodeKind::kInverted:
          RenderSection(node);
          break;
        case TNodeKind::kPartial:
          RenderPartial(node);
          break;
      }
    }
  }

  void RenderVar(const TNode& node) {
    if (node.translate) {
      TMustacheTranslate translate;
      {
        std::lock_guard<std::mutex> lock(gTranslateLock);
        // Calls a copy after the lock is released, so the function may take its time or set a new
        // translation without blocking on this lock.
        translate = gTranslate;
      }
      Write(translate ? translate(node.text) : node.text, node.escape);
      return;
    }
    if (node.helper) {
      Json result = CallHelper(node);
      WriteValue(&result, node.escape);
      return;
    }
    Json scratch;
    WriteValue(Resolve(node.path, scratch), node.escape);
  }

  void RenderSection(const TNode& node) {
    // Declared for the whole method because a helper's result is pushed as a context and must live
    // until the children are rendered.
    Json scratch;
    const Json* value;
    if (node.helper) {
      scratch = CallHelper(node);
      value = &scratch;
    } else {
      value = Resolve(node.path, scratch);
    }
    bool truthy = MustacheTruthy(value);
    if (node.kind == TNodeKind::kInverted) {
      // An inverted section adds no context or loop: its children see the same data as the text
      // around it.
      if (!truthy) RenderNodes(node.children);
      return;
    }
    if (!truthy) return;
    if (++depth_ > kMaxRenderDepth) Fail("templates nested too deep", node.line);
    // An empty array was already ruled out as not truthy. Only arrays add a loop, so an object
    // section inside a loop still sees the outer "-index".
    if (value->is_array()) {
      size_t count = value->size();
      for (size_t i = 0; i < count; ++i) {
        stack_.push_back(&(*value)[i]);
        loops_.push_back({i, count});
        RenderNodes(node.children);
        loops_.pop_back();
        stack_.pop_back();
      }
    } else {
      // Scalars are pushed too, so "{{#name}}{{.}}{{/name}}" writes the name; lookups by name skip
      // them and go on to the outer contexts.
      stack_.push_back(value);
      RenderNodes(node.children);
      stack_.pop_back();
    }
    --depth_;
  }

  void RenderPartial(const TNode& node) {
    // Having no partials, or none of this name, renders nothing and is not an error.
    if (!partials_) return;
    auto found = partials_->find(node.text);
    if (found == partials_->end()) return;
    // A partial may include itself, and this cap ends the recursion when the data does not.
    if (partialDepth_ >= kMustacheMaxPartialDepth)
      Fail("partial " + node.text + " nested deeper than " +
               std::to_string(kMustacheMaxPartialDepth),
           node.line);
    if (++depth_ > kMaxRenderDepth) Fail("templates nested too deep", node.line);
    // The indent is put into the template text before parsing, so lines inside an inserted value
    // are not indented. The indented text gets its own cache entry, and `parsed` keeps the tree
    // alive even if the cache drops it while the children render.
    auto parsed = TZarnMustache::Parse(node.indent.empty() ? found->second
                                                           : IndentLines(found->second, node.indent));
    ++partialDepth_;
    RenderNodes(parsed->Nodes());
    --partialDepth_;
    --depth_;
  }

  // Sections and partials together; bounds the recursion of the renderer.
  static constexpr int kMaxRenderDepth = 1024;

  std::string& out_;
  const TMustachePartials* partials_;
  bool escapeHtml_;
  std::vector<const Json*> stack_;
  std::vector<TLoop> loops_;
  const TMustacheLimits limits_;
  const size_t outStart_;
  uint64_t work_ = 0;
  int partialDepth_ = 0;
  int depth_ = 0;
};

}  // namespace

// Applies to renders started afterwards; a running one keeps the copy it took at its start.
void SetMustacheLimits(const TMustacheLimits& limits) {
  std::lock_guard<std::mutex> lock(gLimitsLock);
  gLimits = limits;
}

TMustacheLimits MustacheLimits() {
  std::lock_guard<std::mutex> lock(gLimitsLock);
  return gLimits;
}

void SetMustacheTranslate(TMustacheTranslate translate) {
  std::lock_guard<std::mutex> lock(gTranslateLock);
  gTranslate = std::move(translate);
}

std::shared_ptr<const TZarnMustache> TZarnMustache::Parse(const std::string& templateText) {
  return TemplateCache().Get(templateText);
}

void TZarnMustache::RenderTo(std::string& out, const Json& context,
                             const TMustachePartials* partials, bool escapeHtml) const {
  // Adds to `out` without clearing it. When rendering throws, the text written so far stays there.
  TRenderer renderer(out, partials, escapeHtml);
  renderer.Run(*nodes_, context);
}

std::string TZarnMustache::Render(const Json& context, const TMustachePartials* partials,
                                  bool escapeHtml) const {
  std::string out;
  RenderTo(out, context, partials, escapeHtml);
  return out;
}

std::string MustacheValueText(const Json* value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

// Decides whether a section is shown. Zero, the empty string, and empty arrays and objects count
// as false; the string "0" or "false" is not empty and counts as true.
bool MustacheTruthy(const Json* v) {
  if (!v) return false;
  switch (v->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::number_integer: return v->get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<uint64_t>() != 0;
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !v->empty();
    default: return true;
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  AppendHtmlEscaped(out, text);
  return out;
}

// Declared here because RenderMustache needs it before its definition further down.
const TTemplateRoots& CachedTemplateRoots(const std::string& applicationName);

namespace {
// Looks into nested sections too and stops at the first partial tag, whether or not its name
// exists.
bool AnyPartial(const std::vector<TZarnMustache::TNode>& nodes) {
  for (const auto& node : nodes)
    if (node.kind == TNodeKind::kPartial || AnyPartial(node.children)) return true;
  return false;
}
}  // namespace

bool TZarnMustache::UsesPartials() const { return AnyPartial(*nodes_); }

std::string RenderMustache(const std::string& templateText, const Json& context, bool escapeHtml,
                           const std::string& applicationName) {
  auto parsed = TZarnMustache::Parse(templateText);
  // A template without partial tags renders without the partials folders: no reads,
  // and no folder watch, whose teardown at exit costs a one-shot command milliseconds.
  std::shared_ptr<const TMustachePartials> partials;
  if (parsed->UsesPartials()) partials = CachedMustachePartials(CachedTemplateRoots(applicationName), "partials");
  return parsed->Render(context, partials.get(), escapeHtml);
}

std::string RenderMustacheSO(const std::string& templateText, const Json& context,
                             bool escapeHtml, const std::string& applicationName) {
  return RenderMustache(templateText, context, escapeHtml, applicationName);
}

std::string RenderMustacheJson(const std::string& templateText, const std::string& contextJson,
                               bool escapeHtml, const std::string& applicationName) {
  Json context = ReadJson(contextJson);
  // Checked before rendering, so bad JSON is reported and not rendered as an empty context.
  if (context.is_discarded()) throw Exception("Mustache: the context is not valid JSON");
  return RenderMustache(templateText, context, escapeHtml, applicationName);
}


// ---- Template lookup -------------------------------------------------------------

namespace {

std::string Join(const std::string& a, const std::string& b) { return JoinPath({a, b}); }

std::string InFolder(const std::string& root, const std::string& subfolder,
                     const std::string& name) {
  return Join(Join(root, subfolder), name);
}

bool IsFile(const std::string& path) {
  return platform::IsRegularFile(path);
}

// Splits "status.json" into "status" and ".json" (the extension of the last segment).
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot inside a folder name is no extension, nor is one at the very start: "a.b/c" and ".json"
  // come back whole. "a.de.json" gives "a.de" and ".json".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0)
    return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Leaves `out` unchanged when the file cannot be opened.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

// Tests candidate paths in order of preference and keeps the first that is a file. Without a
// `tried` list the search stops at that hit; with one it goes on, so that the list becomes
// complete, and the result stays the first hit.
class TCandidateVisitor {
 public:
  TCandidateVisitor(bool existingOnly, TStringArray* tried) : existingOnly_(existingOnly), tried_(tried) {}
  // True when the search should stop.
  bool Visit(const std::string& path) {
    if (path.empty()) return false;
    if (IsFile(path)) {
      if (result.empty()) result = path;
      if (!tried_) return true;
      tried_->push_back(path);
    } else if (tried_ && !existingOnly_) {
      tried_->push_back(path);
    }
    return false;
  }
  std::string result;

 private:
  bool existingOnly_;
  TStringArray* tried_;
};

}  // namespace

std::string LocalisedTemplateName(const std::string& name, const std::string& language) {
  auto [stem, ext] = SplitExtension(name);
  // "status.json" with "de" gives "status.de.json".
  return stem + "." + language + ext;
}

std::string FindTemplateFile(const TTemplateRoots& roots, const std::string& name,
                             const std::string& subfolder, bool existingOnly, bool allowDefault,
                             TStringArray* tried) {
  TCandidateVisitor visitor(existingOnly, tried);
  std::string localised = roots.language.empty() ? "" : LocalisedTemplateName(name, roots.language);
  // The root counts more than the language: within a root the localised name comes first, but a
  // user's plain file still wins over a localised shipped one.
  for (const std::string* root : {&roots.user, &roots.custom, &roots.shipped}) {
    if (root->empty()) continue;
    if (!localised.empty() && visitor.Visit(InFolder(*root, subfolder, localised)))
      return visitor.result;
    if (visitor.Visit(InFolder(*root, subfolder, name))) return visitor.result;
  }
  auto [stem, ext] = SplitExtension(name);
  // The default template comes only from the shipped root and only when nothing was found. A name
  // whose stem is "default" was searched for above already.
  if (visitor.result.empty() && allowDefault && stem != "default" && !roots.shipped.empty()) {
    if (!roots.language.empty() &&
        visitor.Visit(InFolder(roots.shipped, subfolder, "default." + roots.language + ext)))
      return visitor.result;
    if (visitor.Visit(InFolder(roots.shipped, subfolder, "default" + ext))) return visitor.result;
  }
  return visitor.result;
}

std::string FindTemplateFile(const std::string& name, const std::string& applicationName,
                             const std::string& subfolder, bool existingOnly, bool allowDefault,
                             TStringArray* tried) {
  return FindTemplateFile(TemplateRoots(applicationName), name, subfolder, existingOnly,
                          allowDefault, tried);
}

// An earlier name wins over a later one, whichever root it is found in. With a `tried` list the
// later names are still searched to fill it, without changing the result.
std::string FindFirstTemplateFile(const TTemplateRoots& roots, const TStringArray& names,
                                  const std::string& subfolder, bool existingOnly,
                                  TStringArray* tried) {
  std::string result;
  for (const std::string& name : names) {
    std::string path = FindTemplateFile(roots, name, subfolder, existingOnly, false, tried);
    if (result.empty()) result = path;
    if (!result.empty() && !tried) break;
  }
  return result;
}

std::string FindFirstTemplateFile(const TStringArray& names, const std::string& applicationName,
                                  const std::string& subfolder, bool existingOnly,
                                  TStringArray* tried) {
  return FindFirstTemplateFile(TemplateRoots(applicationName), names, subfolder, existingOnly,
                               tried);
}

// A missing template and an empty one both give an empty text.
std::string LoadTemplate(const TTemplateRoots& roots, const std::string& name) {
  std::string path = FindTemplateFile(roots, name, "", false, true, nullptr);
  std::string text;
  if (!path.empty()) ReadFile(path, text);
  return text;
}

std::string LoadTemplate(const std::string& name, const std::string& applicationName) {
  return LoadTemplate(TemplateRoots(applicationName), name);
}

namespace {

bool IsPartialFileName(const std::string& fileName) {
  static const char* const kExtensions[] = {".css", ".html", ".png", ".jpg", ".json", ".txt"};
  auto [stem, ext] = SplitExtension(fileName);
  // A further dot in the stem rules a file out: "head.de.html" is not a partial of its own, but is
  // found as the localised form of "head.html".
  if (stem.empty() || stem.find('.') != std::string::npos) return false;
  for (const char* known : kExtensions) {
    if (EqualsNoCase(ext, known)) return true;
  }
  return false;
}

TStringArray ListPartialFiles(const std::string& folder) {
  TStringArray names;
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder, entries)) return names;
  for (const auto& entry : entries) {
    if (IsPartialFileName(entry.name) && IsFile(Join(folder, entry.name))) names.push_back(entry.name);
  }
  // Sorted, so the result does not depend on the order in which the system lists the folder.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TStringArray LoadMustachePartials(TMustachePartials& list, const TTemplateRoots& roots,
                                  const std::string& subfolder) {
  TStringArray paths;
  if (roots.shipped.empty()) return paths;
  // The shipped folder decides which names exist; user and custom files can only replace them. The
  // text is stored under the plain name, so a tag for "head.html" gets the localised text when
  // there is one.
  for (const std::string& name : ListPartialFiles(Join(roots.shipped, subfolder))) {
    std::string path = FindTemplateFile(roots, name, subfolder, true, false, nullptr);
    std::string text;
    if (path.empty() || !ReadFile(path, text)) continue;
    list[name] = std::move(text);
    paths.push_back(path);
  }
  return paths;
}

TStringArray LoadMustachePartials(TMustachePartials& list, const std::string& applicationName,
                                  const std::string& subfolder) {
  return LoadMustachePartials(list, TemplateRoots(applicationName), subfolder);
}

namespace {

// Remembered state of a file or folder; two stamps differ when it was changed, appeared or
// vanished.
struct TStamp {
  std::string path;
  bool exists;
  int64_t sec;
  int64_t nsec;
  bool operator==(const TStamp&) const = default;
};

TStamp StampOf(const std::string& path) {
  platform::FileStatus st;
  if (!platform::GetFileStatus(path, st)) return {path, false, 0, 0};
  return {path, true, st.modifiedNs / 1000000000, st.modifiedNs % 1000000000};
}

// Holds either a watch or stamps: the stamps stay empty while a watch is active.
struct TPartialsEntry {
  std::unique_ptr<platform::TFolderWatch> watch;
  std::vector<TStamp> stamps;  // when the folders cannot be watched
  std::shared_ptr<const TMustachePartials> partials;
};

// Folder times reveal entries added or removed; a change to a file's content shows in that file's
// own stamp.
std::vector<TStamp> FolderStamps(const TTemplateRoots& roots, const std::string& subfolder) {
  std::vector<TStamp> stamps;
  for (const std::string* root : {&roots.user, &roots.custom, &roots.shipped}) {
    if (!root->empty()) stamps.push_back(StampOf(Join(*root, subfolder)));
  }
  return stamps;
}

}  // namespace

// Returns the loaded partials as long as nothing changed, else reads them again. Callers share the
// map and keep it alive through the pointer, even after the cache has dropped it.
std::shared_ptr<const TMustachePartials> CachedMustachePartials(const TTemplateRoots& roots,
                                                                const std::string& subfolder) {
  static std::mutex lock;
  static std::map<std::string, TPartialsEntry> cache;
  // All the facts that choose the files are in the key, the language included, so two languages do
  // not share a set.
  std::string key = roots.user + '\n' + roots.custom + '\n' + roots.shipped + '\n' +
                    roots.language + '\n' + subfolder;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = cache.find(key);
    if (it != cache.end()) {
      const TPartialsEntry& entry = it->second;
      bool fresh;
      if (entry.watch) {
        fresh = !entry.watch->Changed();
      } else {
        std::vector<TStamp> folders = FolderStamps(roots, subfolder);
        // The stored stamps begin with the folders, in the order FolderStamps gives, followed by
        // the files that were loaded. The folders are compared first, then the remaining stamps
        // one by one until one differs.
        fresh = entry.stamps.size() >= folders.size() &&
                std::equal(folders.begin(), folders.end(), entry.stamps.begin());
        for (size_t i = folders.size(); fresh && i < entry.stamps.size(); ++i)
          fresh = StampOf(entry.stamps[i].path) == entry.stamps[i];
      }
      if (fresh) return entry.partials;
    }
  }
  // The watch starts before the files are read, so no change slips between.
  TPartialsEntry entry;
  std::vector<std::string> folders;
  for (const std::string* root : {&roots.user, &roots.custom, &roots.shipped}) {
    if (!root->empty()) folders.push_back(Join(*root, subfolder));
  }
  entry.watch = std::make_unique<platform::TFolderWatch>(folders);
  if (!entry.watch->Active()) {
    // Without a working watch the entry falls back to stamps, and an empty pointer is what marks
    // it as such.
    entry.watch.reset();
    entry.stamps = FolderStamps(roots, subfolder);
  }
  auto partials = std::make_shared<TMustachePartials>();
  TStringArray paths = LoadMustachePartials(*partials, roots, subfolder);
  if (!entry.watch) {
    // Added after the folder stamps, which is the order the freshness check relies on.
    for (const std::string& path : paths) entry.stamps.push_back(StampOf(path));
  }
  entry.partials = partials;
  // The files were read without the lock, so two threads may load the same set; the later one
  // replaces the entry and both results stay usable.
  std::lock_guard<std::mutex> guard(lock);
  // Past 64 entries the whole cache is emptied, which costs a reload but needs no record of use.
  if (cache.size() > 64) cache.clear();
  cache[key] = std::move(entry);
  return partials;
}

// Roots by application and base folder: the user's data folder and language
// are facts of the process, and finding them costs system calls on every render.
const TTemplateRoots& CachedTemplateRoots(const std::string& applicationName) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, TTemplateRoots> cache;
  std::pair<std::string, std::string> key(applicationName, ZarnBaseDir());
  // The reference returned stays valid after the lock is released: map entries do not move, and
  // none is erased or changed here.
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, TemplateRoots(applicationName)).first;
  return it->second;
}

// Works the roots out anew on each call, without checking that the folders exist; the lookups
// simply find no files in a missing one.
TTemplateRoots TemplateRoots(const std::string& applicationName) {
  TTemplateRoots roots;
  std::string base = ZarnBaseDir();
  roots.user = JoinPath({GetUserAppDataDir(applicationName), "templates"});
  roots.custom = JoinPath({base, "custom_templates"});
  roots.shipped = JoinPath({base, "templates"});
  roots.language = UserLanguageCode();
  return roots;
}

}  // namespace zarn
