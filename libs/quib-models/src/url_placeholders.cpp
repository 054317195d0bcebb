#include "quib/models/url_placeholders.hpp"

#include "quib/url/percent.hpp"

namespace quib::models {
namespace {

bool ends_name(char c) { return c == '/' || c == '?' || c == '#' || c == ':'; }

// Left to right, without overlap; the character that ends a name is not consumed, so
// "/:id/:id" fills both.
std::string replace_placeholder(std::string_view url, std::string_view name,
                                std::string_view encoded) {
  std::string out;
  out.reserve(url.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = url.find('/', pos);
    if (slash == std::string_view::npos) {
      out.append(url.substr(pos));
      return out;
    }
    out.append(url.substr(pos, slash + 1 - pos));
    pos = slash + 1;
    const std::string_view rest = url.substr(pos);
    if (rest.starts_with(name) && (rest.size() == name.size() || ends_name(rest[name.size()]))) {
      out.append(encoded);
      pos += name.size();
    }
  }
}

}  // namespace

std::string encode_path_value(std::string_view value) { return url::percent_encode(value, url::kUnreserved); }

FilledUrl apply_path_placeholders(std::string_view url,
                                  const std::vector<HttpUrlParameter>& parameters) {
  FilledUrl result{std::string(url), {}};
  for (const HttpUrlParameter& parameter : parameters) {
    if (!parameter.enabled || parameter.name.empty()) continue;
    // A match always changes the text (the encoded value holds no ":"), so an unchanged URL
    // means the parameter filled nothing and still belongs in the query.
    if (parameter.name.starts_with(':')) {
      std::string filled =
          replace_placeholder(result.url, parameter.name, encode_path_value(parameter.value));
      if (filled != result.url) {
        result.url = std::move(filled);
        continue;
      }
    }
    result.remaining.push_back(parameter);
  }
  return result;
}

}  // namespace quib::models
