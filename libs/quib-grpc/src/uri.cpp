// Server addresses through the HTTP layer's URL parser.
#include "quib/grpc/uri.hpp"

#include <fmt/format.h>

#include "quib/http/url.hpp"

namespace quib::grpc {

std::string GrpcUri::target() const { return fmt::format("{}:{}", host, port); }

std::expected<GrpcUri, Error> parse_uri(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected(Error::generic(fmt::format("Failed to parse URL, {}", why)));
  };
  auto encoded = http::encode_nul_bytes(text);
  if (!encoded) return fail(encoded.error());
  // A scheme of another kind (grpc://, ws://) is named in the words a send over HTTP uses.
  if (auto wrong = http::scheme_problem(*encoded, http::kHttpSchemes); !wrong.empty()) return fail(wrong);
  auto parsed = http::parse_url(*encoded);
  if (!parsed) return fail("not an absolute URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(fmt::format("unsupported scheme \"{}\"", parsed->scheme));
  }
  if (parsed->host.empty()) return fail("no host");
  GrpcUri uri;
  uri.tls = parsed->scheme == "https";
  uri.host = parsed->host;
  uri.port = parsed->port_or_default();
  uri.text = std::move(*encoded);
  return uri;
}

}  // namespace quib::grpc
