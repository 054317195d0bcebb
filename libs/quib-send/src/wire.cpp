// Building the wire request from a rendered request record. Bodies stay as small as they can:
// files are streamed, never read here.
#include "quib/send/wire.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "multipart.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/http/text.hpp"
#include "quib/http/url.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/url_placeholders.hpp"
#include "quib/send/log.hpp"
#include "quib/templates/strip_json_comments.hpp"
#include "quib/url/percent.hpp"

namespace quib::send {
namespace {

using http::Error;
using http::Header;
using http::Headers;
using http::SendableBody;
using http::text::iequals;
using http::text::lower;
using http::text::trim;

// A member as text: missing or not a string reads as "".
std::string text_member(const models::Json& object, std::string_view key) {
  // A form row need not be an object: a bare number or string in the list reads as having no name,
  // and the form builders skip it.
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
std::string text_member(const BodyObject& body, std::string_view key) {
  const auto found = body.find(std::string(key));
  return found != body.end() && found->second.is_string() ? found->second.get<std::string>()
                                                          : std::string();
}
// A member of another type counts as missing: a row whose "enabled" is the string "false" gets the
// fallback true and is sent.
bool bool_member(const models::Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The pointer refers into `body` and holds only as long as that does. A missing "form" and one
// that is not an array both give null.
const models::Json* form_rows(const BodyObject& body) {
  const auto found = body.find("form");
  return found != body.end() && found->second.is_array() ? &found->second : nullptr;
}

void merge_cookie(std::string& existing, std::string_view value) {
  existing += "; ";
  existing += value;
}

std::string compact_json(const models::Json& value) {
  // With the replace handler, text that is not valid UTF-8 goes out with replacement characters;
  // the default handler would throw here.
  return value.dump(-1, ' ', false, models::Json::error_handler_t::replace);
}

// A common table; anything else is application/octet-stream.
std::string_view content_type_for(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".json", "application/json"}, {".txt", "text/plain"},     {".html", "text/html"},
      {".htm", "text/html"},         {".css", "text/css"},       {".csv", "text/csv"},
      {".xml", "application/xml"},   {".js", "text/javascript"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
      {".svg", "image/svg+xml"},     {".webp", "image/webp"},    {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".gz", "application/gzip"}, {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},         {".wasm", "application/wasm"}, {".yaml", "application/yaml"},
      {".yml", "application/yaml"},  {".md", "text/markdown"},   {".ico", "image/x-icon"},
  };
  // The extension keeps its dot, as the table does, and only the last one counts: "Photo.JPG"
  // gives ".jpg", and "logs.tar.gz" gives ".gz" and so application/gzip.
  const std::string ext = lower(path.extension().string());
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

// A part's name or file name goes between quotes in its header, escaped as the HTML standard's
// multipart/form-data encoding does: a quote or line break would otherwise end the header early
// and let the text write headers of its own.
std::string escaped_part_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The name a"b becomes a%22b. A percent sign is not escaped, so a name already holding %22
  // passes through unchanged.
  for (const char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

constexpr std::string_view kDefaultBoundary = "------QuibFormBoundary";

// Whether the file holds `needle`, read in blocks that overlap by the needle's length.
std::expected<bool, Error> file_contains(const std::string& path, std::string_view needle) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::request("Failed to open file: " + std::string(std::strerror(errno))));
  std::string window;
  std::vector<char> block(64 * 1024);
  while (true) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // Only bad() is a failure. The last, short block also sets the stream's eof and fail bits, and
    // its bytes still have to be searched.
    if (in.bad()) return std::unexpected(Error::request("Failed to read file: " + path));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) return false;
    window.append(block.data(), n);
    if (window.find(needle) != std::string::npos) return true;
    // Keeps one byte less than the needle: enough to find a match split between two blocks, and
    // too little to hold a whole one. For the 22-byte default boundary 21 bytes stay, so memory
    // use does not grow with the file.
    if (window.size() >= needle.size()) window.erase(0, window.size() - needle.size() + 1);
  }
}

// One part of a multipart body before the boundary is known: its header lines and its content.
struct FormPart {
  // Holds no line break at its end; build_multipart_body() adds that and the blank line before the
  // content.
  std::string head;
  std::string value;
  std::string file;  // when not empty, the content is this file's
};

// Each part's text in memory is searched before its file is opened, and the first hit ends the
// search. A file that cannot be read is an error, not a "no".
std::expected<bool, Error> any_part_contains(const std::vector<FormPart>& parts, std::string_view boundary) {
  for (const auto& part : parts) {
    if (part.head.find(boundary) != std::string::npos || part.value.find(boundary) != std::string::npos)
      return true;
    if (part.file.empty()) continue;
    auto found = file_contains(part.file, boundary);
    // Passes on both the error and the hit; only a clean miss goes on to the next part.
    if (!found || *found) return found;
  }
  return false;
}

// `preferred` when no part holds it (so the usual body stays byte for byte what it was), else the
// fixed text with a random suffix, checked the same way.
std::expected<std::string, Error> choose_boundary(const std::vector<FormPart>& parts, std::string_view preferred) {
  std::string boundary(preferred);
  // The first round tries the preferred text, the other seven a fresh random one. Each round may
  // read all the files again, so a collision costs another pass over them.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // An empty boundary is in every text, but a header may name one: it is kept as named.
    if (boundary.empty()) return boundary;
    auto taken = any_part_contains(parts, boundary);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return boundary;
    boundary = std::string(kDefaultBoundary) + models::generate_id_of_length(24);
  }
  return std::unexpected(Error::request("Could not find a multipart boundary that no part contains"));
}

// Owns the open stream and hands out its bytes in order. A read at the end of the file returns 0,
// and a short read just before it is no error.
class FileReader final : public http::ByteReader {
 public:
  explicit FileReader(std::ifstream in) : in_(std::move(in)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    in_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in_.bad()) return std::unexpected("read failed");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

// The file from its start with its present size; `reopen` does the same again for a redirect.
// The file system reads a path as a C string: "a.bin\0x" would open "a.bin".
constexpr std::string_view kNulInPath = "Failed to open file: the file path holds a NUL byte";

std::expected<http::StreamBody, std::string> open_file_body(const std::string& path) {
  if (codec::holds_nul(path)) return std::unexpected(std::string(kNulInPath));
  // The error_code overload reports a missing or unreadable file as a value, where the plain one
  // would throw.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("Failed to get file metadata: " + ec.message() + ": " + file_named(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Failed to open file: " + std::string(std::strerror(errno)) + ": " + file_named(path));
  http::StreamBody body{std::make_unique<FileReader>(std::move(in)), size, {}};
  // The path is captured by value because the closure outlives this call. The new body gets a
  // `reopen` of its own, so a second redirect works like the first, and the size is measured
  // afresh each time.
  body.reopen = [path] { return open_file_body(path); };
  return body;
}

// Has three outcomes: an error when the file cannot be opened, none when no file is chosen, and
// otherwise a body that streams the file.
std::expected<std::optional<SendableBody>, Error> binary_body(const BodyObject& body) {
  const std::string path = text_member(body, "filePath");
  if (path.empty()) return std::nullopt;  // nothing to send
  auto opened = open_file_body(path);
  if (!opened) return std::unexpected(Error::request(std::move(opened.error())));
  return SendableBody(std::move(*opened));
}

}  // namespace

// Shares the encoder of path values, so query parameters, form fields and path values all come out
// escaped alike.
std::string percent_encode(std::string_view text) { return models::encode_path_value(text); }

Headers collect_headers(const models::HttpRequest& request) {
  Headers out;
  for (const auto& row : request.headers) {
    // A row with a name and an empty value is still sent; only disabled and nameless rows are
    // dropped.
    if (!row.enabled || row.name.empty()) continue;
    if (iequals(row.name, "cookie")) {
      // Cookie rows are folded into the first one, at its place and under its spelling: a=1 and
      // b=2 go out as one header, "a=1; b=2". Other repeated names stay separate headers, in row
      // order.
      const auto existing = std::ranges::find_if(out, [](const Header& h) { return iequals(h.first, "cookie"); });
      if (existing != out.end()) {
        merge_cookie(existing->second, row.value);
        continue;
      }
    }
    out.emplace_back(row.name, row.value);
  }
  return out;
}

std::string append_query_params(std::string url, std::vector<Header> params) {
  if (params.empty()) return url;
  std::string addition;
  for (const auto& [name, value] : params) {
    if (!addition.empty()) addition += '&';
    addition += percent_encode(name) + "=" + percent_encode(value);
  }
  // The fragment has to come off first. Parameters put after '#' would belong to the fragment, and
  // a '?' inside it would be taken for the start of the query.
  std::string fragment;
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const auto question = url.find('?');
  if (question == std::string::npos) {
    url += '?';
  } else if (!trim(std::string_view(url).substr(question + 1)).empty()) {
    url += '&';
  }
  return url + addition + fragment;
}

// The steps build on each other: the scheme is put in place, path placeholders are filled, the
// leftover parameters join the query, and last a GraphQL GET adds its operation there.
std::string build_url(const models::HttpRequest& request) {
  std::string url(trim(request.url));
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    const auto parsed = http::parse_url("http://" + url);
    const bool secure_tld = parsed && (parsed->host.ends_with(".app") || parsed->host.ends_with(".dev") ||
                                       parsed->host.ends_with(".page"));
    url = (secure_tld ? "https://" : "http://") + url;
  }
  // The rows come back in `remaining` when they are still to be placed; only those go into the
  // query.
  auto filled = models::apply_path_placeholders(url, request.url_parameters);
  std::vector<Header> params;
  for (auto& p : filled.remaining)
    if (p.enabled && !p.name.empty()) params.emplace_back(std::move(p.name), std::move(p.value));
  url = append_query_params(std::move(filled.url), std::move(params));

  // build_graphql_body() gives no body for a GET, so the operation travels in the URL instead. A
  // request with no body type compares unequal to "graphql" and returns here.
  if (lower(request.method) != "get" || request.body_type != "graphql") return url;
  // "query" is sent even when empty, while blank variables and a blank operation name are left
  // out.
  std::vector<Header> graphql{{"query", text_member(request.body, "query")}};
  const std::string variables = templates::strip_json_comments(text_member(request.body, "variables"));
  if (!trim(variables).empty()) graphql.emplace_back("variables", variables);
  const std::string operation = text_member(request.body, "operationName");
  if (!trim(operation).empty()) graphql.emplace_back("operationName", operation);

  std::string fragment;
  // Cut off again for the filtering below, so that a '?' or '&' in the fragment is not read as
  // part of the query. It is put back before append_query_params(), which moves it behind the new
  // parameters.
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  if (const auto question = url.find('?'); question != std::string::npos) {
    std::string kept;
    std::string_view rest = std::string_view(url).substr(question + 1);
    // Drops any query, variables and operationName already in the URL, so that each occurs once.
    // Other segments are kept byte for byte: "?query=old&x=1" leaves "?x=1", to which the current
    // operation is added.
    while (true) {
      const auto amp = rest.find('&');
      const std::string_view segment = rest.substr(0, amp);
      // Compared in decoded form, so "%71uery=old" is recognised as "query" too. A segment with no
      // '=' is taken whole as the key.
      const std::string key = url::percent_decode(segment.substr(0, segment.find('=')));
      if (key != "query" && key != "variables" && key != "operationName") {
        if (!kept.empty()) kept += '&';
        kept += segment;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    // With nothing kept the '?' goes as well; append_query_params() puts in its own.
    url = url.substr(0, question) + (kept.empty() ? "" : "?" + kept);
  }
  return append_query_params(std::move(url) + fragment, std::move(graphql));
}

// Takes the boundary from the first Content-Type header, so that a body can be built to match what
// the user wrote there. With no such header, or none in it, the default is returned.
std::string multipart_boundary(const Headers& headers) {
  const auto content_type =
      std::ranges::find_if(headers, [](const Header& h) { return lower(h.first) == "content-type"; });
  if (content_type != headers.end()) {
    std::string_view rest = content_type->second;
    // Walks the parts between semicolons, each trimmed: "multipart/form-data; boundary=abc;
    // charset=utf-8" gives "abc".
    while (true) {
      const auto semi = rest.find(';');
      const std::string_view segment = trim(rest.substr(0, semi));
      if (segment.starts_with("boundary=")) {
        std::string_view value = segment.substr(segment.find('=') + 1);
        return std::string(trim(value.substr(0, value.find('='))));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::string(kDefaultBoundary);
}

// Rows are sent unless "enabled" is false, in list order and with repeated names kept. When no row
// remains the result is none, not an empty body.
std::optional<SendableBody> build_form_body(const BodyObject& body) {
  const auto* rows = form_rows(body);
  if (!rows) return std::nullopt;
  std::string out;
  for (const auto& row : *rows) {
    const std::string name = text_member(row, "name");
    if (!bool_member(row, "enabled", true) || name.empty()) continue;
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(text_member(row, "value"));
  }
  if (out.empty()) return std::nullopt;
  return http::bytes_body(std::move(out));
}

// `content_type` is the request's body type as wire_request() passes it, not its Content-Type
// header, so editing the header does not change whether comments are stripped.
std::optional<SendableBody> build_text_body(const BodyObject& body, std::string_view content_type) {
  std::string text = text_member(body, "text");
  if (text.empty()) return std::nullopt;
  const auto comments = body.find("sendJsonComments");
  const bool keep_comments = comments != body.end() && comments->second.is_boolean() &&
                             comments->second.get<bool>();
  // Comments go by default, and only for exactly "application/json". They stay when
  // sendJsonComments is the boolean true; a string "true" does not count.
  if (content_type == "application/json" && !keep_comments) text = templates::maybe_strip_json_comments(text);
  return http::bytes_body(std::move(text));
}

std::optional<SendableBody> build_graphql_body(std::string_view method, const BodyObject& body) {
  // For a GET, build_url() has the operation in the query string. The method is compared in lower
  // case because it is still as the user typed it.
  if (lower(method) == "get") return std::nullopt;
  models::Json object = models::Json::object();
  object["query"] = text_member(body, "query");
  const std::string variables = templates::strip_json_comments(text_member(body, "variables"));
  if (!trim(variables).empty()) {
    // The last argument turns exceptions off; text that does not parse gives a discarded value
    // instead.
    auto parsed = models::Json::parse(variables, nullptr, false);
    // Variables that are not valid JSON still go out, as one JSON string: the unfinished text
    // {"id": 1 is sent quoted rather than failing the send.
    object["variables"] = parsed.is_discarded() ? models::Json(variables) : std::move(parsed);
  }
  const std::string operation = text_member(body, "operationName");
  if (!trim(operation).empty()) object["operationName"] = operation;
  return http::bytes_body(compact_json(object));
}

// Works in two passes: all parts are gathered first, and only then is the text laid out, since the
// boundary must be checked against every part before it is written between them.
std::expected<std::optional<MultipartBody>, Error> build_multipart_body(const BodyObject& body,
                                                                        std::string_view boundary) {
  const auto* rows = form_rows(body);
  if (!rows) return std::nullopt;
  std::vector<FormPart> parts;
  for (const auto& row : *rows) {
    const std::string name = text_member(row, "name");
    if (!bool_member(row, "enabled", true) || name.empty()) continue;
    const std::string file = text_member(row, "file");
    const std::string content_type = text_member(row, "contentType");
    FormPart part;
    part.head = "Content-Disposition: form-data; name=\"" + escaped_part_name(name) + "\"";
    if (!file.empty()) {
      // Must come before the path is used: the file system would stop at the NUL and could find
      // another file than the one named.
      if (codec::holds_nul(file)) return std::unexpected(Error::request(std::string(kNulInPath)));
      std::error_code ec;
      // A missing file is reported here by name, before the boundary search would try to open it.
      if (!std::filesystem::exists(file, ec) || ec)
        return std::unexpected(Error::request("File not found: " + file_named(file)));
      std::string filename = text_member(row, "filename");
      // A file name given in the row wins. Otherwise "/data/a.txt" gives "a.txt", and a path
      // ending in a slash, which has no last component, gives "file".
      if (filename.empty()) filename = std::filesystem::path(file).filename().string();
      if (filename.empty()) filename = "file";
      const std::string type =
          content_type.empty() ? std::string(content_type_for(file)) : content_type;
      part.head += "; filename=\"" + escaped_part_name(filename) + "\"\r\nContent-Type: " + type;
      part.file = file;
    } else {
      if (!content_type.empty()) part.head += "\r\nContent-Type: " + content_type;
      part.value = text_member(row, "value");
    }
    parts.push_back(std::move(part));
  }
  // With no part there is no body, and wire_request() then leaves the Content-Type header as it
  // was.
  if (parts.empty()) return std::nullopt;

  // The result may differ from the boundary asked for, which is why it is returned beside the
  // body. From here on only the chosen one may be used.
  auto chosen = choose_boundary(parts, boundary);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string& b = *chosen;
  auto chunks = std::make_shared<std::vector<MultipartChunk>>();
  for (auto& part : parts) {
    std::string opening = "--" + b + "\r\n" + part.head + "\r\n\r\n";
    if (part.file.empty()) {
      // A text part fits in one chunk. A file part takes three, so that its content is named by
      // path and never copied into the text around it.
      chunks->push_back(MultipartChunk{opening + part.value + "\r\n", {}});
    } else {
      chunks->push_back(MultipartChunk{std::move(opening), {}});
      chunks->push_back(MultipartChunk{{}, std::move(part.file)});
      chunks->push_back(MultipartChunk{"\r\n", {}});
    }
  }
  // The closing line carries two more dashes than the lines between parts, and that tells the
  // receiver no part follows.
  chunks->push_back(MultipartChunk{"--" + b + "--\r\n", {}});
  auto opened = open_multipart(std::move(chunks));
  if (!opened) return std::unexpected(Error::request(std::move(opened.error())));
  return MultipartBody{SendableBody(std::move(*opened)), b};
}

// Headers come first because the multipart boundary is read from them and may be written back to
// them. The first failure ends the build, so a caller gets a complete request or an error.
std::expected<http::SendableHttpRequest, Error> wire_request(
    const models::HttpRequest& request, const models::ResolvedRequestSettings& settings) {
  http::SendableHttpRequest out;
  out.headers = collect_headers(request);
  if (request.body_type) {
    const std::string& type = *request.body_type;
    if (type == "binary") {
      auto body = binary_body(request.body);
      if (!body) return std::unexpected(body.error());
      out.body = std::move(*body);
    } else if (type == "graphql") {
      out.body = build_graphql_body(request.method, request.body);
    } else if (type == "application/x-www-form-urlencoded") {
      out.body = build_form_body(request.body);
    } else if (type == "multipart/form-data") {
      auto body = build_multipart_body(request.body, multipart_boundary(out.headers));
      if (!body) return std::unexpected(body.error());
      if (*body) {
        out.body = std::move((*body)->body);
        // The header has to name the boundary the body was really built with, or the receiver
        // could not split it. The whole value is rewritten, so other parameters the user put there
        // are not kept.
        const std::string value = "multipart/form-data; boundary=" + (*body)->boundary;
        const auto existing = std::ranges::find_if(
            out.headers, [](const Header& h) { return lower(h.first) == "content-type"; });
        // An existing header keeps its place and spelling; only its value changes.
        if (existing != out.headers.end()) existing->second = value;
        else out.headers.emplace_back("Content-Type", value);
      }
    } else if (request.body.contains("text")) {
      // Reached for any type not named above, as long as the body has a "text" member, even one
      // that is not a string. Such a member reads as empty, and the request then goes without a
      // body.
      out.body = build_text_body(request.body, type);
    } else {
      // Not an error: the request goes on with no body.
      log().warn("Unsupported body type: {}", type);
    }
  }
  // A scheme of another kind would have "http://" put before it ("http://htp://host/"), and the
  // send would fail on a host named after the scheme: it is named instead.
  if (auto wrong = http::scheme_problem(trim(request.url), http::kHttpSchemes); !wrong.empty()) {
    return std::unexpected(
        Error::client("builder error: invalid URL " + http::redacted_url(trim(request.url)) + ": " + wrong));
  }
  auto url = http::encode_nul_bytes(build_url(request));
  if (!url) return std::unexpected(Error::client("builder error: " + url.error()));
  out.url = std::move(*url);
  out.method = request.method;
  // The cast to unsigned char matters, since toupper() is undefined for the negative values a
  // plain char can hold. "get" goes out as "GET".
  for (char& c : out.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Zero or less leaves the timeout unset rather than making it expire at once.
  if (settings.request_timeout.value > 0)
    out.timeout = std::chrono::milliseconds(settings.request_timeout.value);
  out.follow_redirects = settings.follow_redirects.value;
  return out;
}

}  // namespace quib::send
