#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/context.h"
#include "internal/http/lane.h"

namespace http::detail {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Route {
  std::string method;
  std::string path;
  std::string name;
  Lane lane = Lane::kRead;
  std::shared_ptr<const std::vector<HandlerFunc>> chain;
};

// Routes of one method by path segment. Literal segments are tried before a ":name"
// segment at the same depth, falling back to the parameter when the literal branch fails.
class RouteTree {
 public:
  void Insert(std::string_view pattern, const Route* route);
  // The route whose pattern matches `path`, filling `params`; nullptr when none does.
  const Route* Match(std::string_view path, Params& params) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::string param_name;
    std::unique_ptr<Node> param;
    const Route* route = nullptr;
  };
  static const Route* matchFrom(const Node& node, std::string_view rest, Params& params);

  Node root_;
};

// First value of a header, name compared without case, trimmed of spaces and tabs.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Fills path, raw_path and raw_query from the request target (origin form, absolute form
// or "*"). False when the target has no usable path or its percent-encoding is broken.
bool ParseTarget(Request& req);

// Decodes %XX escapes ('+' stays as is). False on a '%' not followed by two hex digits.
bool DecodePath(std::string_view raw, std::string& out);

// Lexical path cleaning: squeezes slashes, drops "." and resolves "..".
std::string CleanPath(std::string_view path);

// Percent-encodes a path for a Location header, keeping '/' and the sub-delimiters.
std::string EscapePath(std::string_view path);

// prefix + "/" + relative, cleaned, keeping a trailing slash of `relative`.
std::string JoinPaths(std::string_view prefix, std::string_view relative);

}  // namespace http::detail
