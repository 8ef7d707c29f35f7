/*
 * Turns a raw request target into a decoded path plus query, finds the route for a path in a
 * segment tree, and builds cleaned or escaped paths. ParseTarget fills the request in place, and
 * its decoded path is the form that RouteTree::Match accepts. Insert and Match cut paths at the
 * same slashes, so a trailing slash counts as one more, empty segment. The tree keeps bare Route
 * pointers and doesn't own them, so the routes must outlive it.
 */
#include "internal/http/router.h"

#include "internal/text/text.h"

namespace http::detail {
namespace {

// The path must not be empty, since its first character is dropped unchecked. The views point into
// the caller's text: "/a/" gives "a" and "", and "/" gives one empty segment.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // leading '/'
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// '%' is not kept, so escaping an already escaped path encodes it twice: "%20" becomes "%2520".
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The view points into the list's own string, so it lasts only while that entry is unchanged. A
// blank value gives an empty view, not nullopt.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!EqualsIgnoreCase(key, name)) continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  return std::nullopt;
}

void RouteTree::Insert(std::string_view pattern, const Route* route) {
  Node* node = &root_;
  for (std::string_view seg : splitSegments(pattern)) {
    // A lone ":" has no name and is stored as a literal.
    if (seg.size() > 1 && seg.front() == ':') {
      // Patterns that share this position share one node, and the name given first stays.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      }
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) {
      it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  if (node->route == nullptr) node->route = route;  // the first registration wins
}

const Route* RouteTree::matchFrom(const Node& node, std::string_view rest, Params& params) {
  // `rest` is what follows the '/' that ends the previous segment.
  const size_t slash = rest.find('/');
  const std::string_view seg = rest.substr(0, slash);
  // An empty tail can't stand in for this flag: "/a/" also leaves one, yet still has an empty
  // segment to match.
  const bool last = slash == std::string_view::npos;
  const std::string_view tail = last ? std::string_view() : rest.substr(slash + 1);

  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    const Node& child = *it->second;
    if (last) {
      if (child.route) return child.route;
    } else if (const Route* r = matchFrom(child, tail, params)) {
      return r;
    }
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, std::string(seg));
    const Node& child = *node.param;
    if (last) {
      if (child.route) return child.route;
    } else if (const Route* r = matchFrom(child, tail, params)) {
      return r;
    }
    // Undoes this level's capture before the caller tries another branch, so a failed match leaves
    // the list as it was.
    params.pop_back();
  }
  return nullptr;
}

const Route* RouteTree::Match(std::string_view path, Params& params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  return matchFrom(root_, path.substr(1), params);
}

bool DecodePath(std::string_view raw, std::string& out) {
  return text::PercentDecode(raw, out, text::Plus::kKept);
}

bool ParseTarget(Request& req) {
  std::string_view target = req.target;
  std::string_view path_part;
  if (target == "*" || (!target.empty() && target.front() == '/')) {
    path_part = target;
  } else {
    // Absolute form: scheme "://" authority, then the path.
    const size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::string_view rest = target.substr(scheme_end + 3);
    const size_t path_start = rest.find_first_of("/?");
    path_part = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // The split comes before decoding, so an escaped "%3F" stays part of the path.
  const size_t q = path_part.find('?');
  std::string_view raw_path = path_part.substr(0, q);
  req.raw_query =
      q == std::string_view::npos ? std::string() : std::string(path_part.substr(q + 1));
  req.raw_path = raw_path.empty() ? std::string("/") : std::string(raw_path);
  return DecodePath(req.raw_path, req.path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view part =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes a real segment, never an earlier kept "..". At the root it is dropped:
      // "/a/../../b" gives "/b", while "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could give a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string joined(prefix);
  joined += '/';
  joined += relative;
  std::string out = CleanPath(joined);
  // CleanPath drops a trailing slash, so it is put back here, unless the result is just "/".
  if (relative.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace http::detail
