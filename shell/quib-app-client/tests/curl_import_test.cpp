// The bundled cURL importer against real curl: each command line of the table runs in bash with
// curl, and goes through cmd_curl_to_request and Quib's send path, to the same recording servers
// on 127.0.0.1 (plain and TLS). What the servers receive from both must agree (method, target,
// headers but User-Agent, body bytes; multipart bodies part by part), except where the
// request's warning names the difference. Files on the lines are relative to the working
// directory, which the test, curl and the plugin runtime share. Each line sends the same, or
// differs in a way Quib declares, or in something curl does that a request record cannot hold.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "app_fixture.hpp"
#include "quib/process/process.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using http::test_support::Request;
using http::test_support::Server;

// What a line's difference is, when it has one.
enum class Difference { declared, cannot_hold };
using enum Difference;

// One row of the table. `warning` and `unlike` work apart: the first is looked for in the imported
// request's description, the second loosens the comparison of what the servers received. A row may
// therefore have a warning and an empty `unlike`, as the one with 'X-Test4; ' does, and must then
// still match in full.
struct Line {
  std::string command;  // {url}, {tls}, {authority} and {dir} are filled in
  std::string warning;  // what the request's description must name; empty: no warning at all
  // What the warning says differs: header names, "method" (its case), "body", "follow-ups"
  // (the requests after the first are not compared, nor their number).
  std::vector<std::string> unlike = {};
  // Read only for the counts printed at the end; no expectation depends on it. With an empty
  // `unlike` a row counts as sending the same, whatever stands here.
  Difference difference = declared;
};

// These texts are searched for inside the description, so each must occur there word for word,
// though it may be a fragment.
constexpr std::string_view kNotSigned = "Quib does not sign requests for AWS: the user and password are not used";
// Rows with this text have curl make two transfers where Quib makes one, so they list
// "follow-ups".
constexpr std::string_view kOnlyFirst = "pasted, it keeps only the first";
// The first request agrees in these rows; the difference starts after the redirect, hence
// "follow-ups" beside it.
constexpr std::string_view kMethodAfterRedirect = "curl sends the -X method again after each redirect";

// Every line curl sends one way and Quib the same way unless a warning says otherwise.
const std::vector<Line> kLines = {
    {"curl {url}/plain", ""},
    {"curl -X POST {url}/post-empty", ""},
    {"curl -X patch -d 'a=1' {url}/lower", "upper case (PATCH)", {"method"}},
    {"curl -I {url}/head", ""},
    {"curl -XDELETE {url}/items/7", ""},
    {"curl -G {url}/search -d q=term -d page=2", ""},
    {"curl -G '{url}/search?lang=en' --data-urlencode 'q=hello world'", ""},
    {"curl -G {url}/filter --data-urlencode 'f={\"a\":1}'", ""},
    {"curl -G '{url}/pct%7B?y=%7B' -d 'x=%7B'", ""},
    {"curl -sSf {url}/quiet -o /dev/null", ""},
    {"curl --request PUT --url {url}/by-url --data '{\"a\":1}'", ""},
    {"curl {url}/agent -A curl", ""},
    {"curl {url}/headers -H 'X-One: 1' -H 'X-Two:2'", ""},
    {"curl {url}/no-accept -H 'Accept:'", "Accept header all the same", {"accept"}},
    {"curl {url}/empty-header -H 'X-Empty;'", ""},
    {"curl {url}/removed -H 'X-Gone:'", ""},
    {"curl {url}/typed -H 'Content-Type: application/json' -d '{\"a\":1}'", ""},
    {"curl {url}/untyped -H 'Content-Type:' -d 'raw text'", ""},
    {"curl {url}/header-file -H @{dir}/headers.txt", ""},
    {"curl {url}/compressed --compressed", ""},
    {"curl {url}/referer -e 'https://example.test/from'", ""},
    {"curl {url}/range -r 0-99", ""},
    {"curl {url}/bearer --oauth2-bearer tok3n", ""},
    {"curl {url}/accept-json -H 'Accept: application/json'", ""},
    {"curl {url}/form -d 'name=John&age=30'", ""},
    {"curl {url}/spaced -d 'a=b c'", ""},
    {"curl {url}/raw --data-raw '@not-a-file'", ""},
    {"curl {url}/ascii --data-ascii 'x=1'", ""},
    {"curl {url}/joined -d a=1 -d b=2 --data c=3", ""},
    {"curl {url}/json-as-form -d '{\"user\":\"ann\",\"n\":[1,2]}'", ""},
    {"curl {url}/json --json '{\"a\":1}'", ""},
    {"curl {url}/json-accept --json '{\"a\":1}' --json '{\"b\":2}' -H 'Accept: text/plain'", ""},
    {"curl {url}/encoded --data-urlencode 'q=a b+c&d/\u00e9'", ""},
    {"curl {url}/encoded2 --data-urlencode '=x y' --data-urlencode 'plain z' --data-urlencode 'k=*!~'", ""},
    {"curl {url}/encoded-file --data-urlencode 'n@{dir}/form.txt' --data-urlencode @{dir}/form.txt", ""},
    {"curl {url}/data-file -d @{dir}/lines.txt", ""},
    {"curl -d @{dir}/lines.txt -d x=1 -H 'X-A: 1' {url}/mixed", ""},
    {"curl {url}/binary-file --data-binary @{dir}/lines.txt", ""},
    {"curl {url}/blob --data-binary @{dir}/blob.bin -H 'Content-Type: application/octet-stream'", ""},
    {"curl -X POST -H 'Content-Type: text/csv' --data-binary @{dir}/data.json {url}/csv", ""},
    {"curl {url}/empty-data -d ''", "Content-Length: 0", {"content-length"}},
    {"curl {url}/plus -d 'q=a+b'", ""},
    {"curl {url}/at -d 'email=a@b.test'", ""},
    {"curl {url}/xml -H 'Content-Type: application/xml' -d '<a>1</a>'", ""},
    {"curl {url}/ansi --data-raw $'line1\\nline2\\ttab'", ""},
    {"curl {url}/json-comment -H 'Content-Type: application/json' -d '{\"u\":1} // note'", ""},
    {"curl {url}/multipart -F a=1 -F 'b=two words'", ""},
    {"curl {url}/upload-form -F 'doc=@{dir}/lines.txt'", ""},
    {"curl {url}/json-file-form -F 'doc=@{dir}/data.json'", ""},
    {"curl {url}/typed-form -F 'doc=@{dir}/lines.txt;type=text/x-log;filename=log.txt'", ""},
    {"curl {url}/content-form -F 'note=<{dir}/form.txt'", ""},
    {"curl {url}/literal-form -F 'e=v;type=text/y' --form-string 's=@literal;x'", ""},
    {"curl {url}/quoted-form -F 'y=\"a;b\"' -F 'z=  trimmed  '", ""},
    {"curl {url}/png-form -F 'b=@{dir}/form.txt;filename=a.png'", ""},
    {"curl {url}/cookie -b 'a=b'", ""},
    {"curl {url}/cookies -b 'a=b' -b 'c=d'", ""},
    {"curl {url}/p/q -b {dir}/cookies.txt -b 'x=y'", ""},
    {"curl {url}/session --cookie {dir}/cookies.txt -j", ""},
    {"curl -T {dir}/lines.txt {url}/put/", ""},
    {"curl -T '{dir}/a b.txt' {url}/put/", ""},
    {"curl --upload-file {dir}/lines.txt {url}/put/named.txt", ""},
    {"curl -T {dir}/empty.txt {url}", ""},
    {"curl -u ann:s3cret {url}/auth", ""},
    {"curl --user 'ann:pa:ss' {url}/auth2", ""},
    {"curl http://ann:pw@{authority}/auth3", ""},
    {"curl -k {tls}/secure", ""},
    {"curl --insecure -d a=1 {tls}/secure-post", ""},
    {"curl {url}/continued \\\n  -H 'X-Line: 2' \\\n  -d 'a=1'", ""},
    {"curl {url}/quoted -H \"X-Quoted: \\\"q\\\" it's\"", ""},
    {"curl {url}/piped -s | head -c 2", ""},
    {"curl {url}/redirected > /dev/null 2>&1", ""},
    {"curl -L {url}/redirect", ""},
    {"curl {url}/redirect", ""},
    {"curl {url}/timeout -m 5", ""},
    {"curl '{url}/query?x=1' --url-query 'q=a b' --url-query '+raw=a+b' --url-query 'k=*\u00e9'", ""},
    {"curl --http1.1 {url}/h11", ""},
    {"curl -H 'Accept:' -H 'X-Empty;' --compressed -X patch {url}/everything", "Accept header all the same",
     {"accept", "method"}},
    // Credentials for a scheme Quib cannot perform are not sent at all, least of all as Basic.
    {"curl --aws-sigv4 'aws:amz:us-east-2:es' --user 'key:secret' {url}/aws", std::string(kNotSigned),
     {"authorization", "x-amz-date"}, cannot_hold},
    {"curl -T {dir}/lines.txt -T {dir}/data.json {url}/one/ {url}/two/", std::string(kOnlyFirst), {"follow-ups"},
     cannot_hold},
    {"curl -T {dir}/data.json '{url}/425/?fullpath'", ""},
    {"curl -T '{dir}/te[]st.txt' -g {url}/put/", ""},
    {"curl -T '{dir}/comma,and;.txt' {url}/put/", ""},
    {"curl {url}/not-empty -H 'X-Test4; ' -H 'X-Test5;'", "-H 'X-Test4; ' is not a header"},
    {"curl {url}/set-cookies -b {dir}/set-cookies.txt", ""},
    {"curl {url}/host-cookies -b {dir}/cookies.txt -H 'Host: example.com'", ""},
    {"curl {url}/etag --etag-compare {dir}/etag.txt", ""},
    {R"(curl {url}/escaped-name -F 'file4=@"{dir}/lines.txt"; filename="A\\AA\"\"\\\"ZZZ"')", ""},
    {"curl {url}/empty-name -F 'file=@{dir}/lines.txt;filename='", "the file goes with its own name, not an empty one",
     {"body"}, cannot_hold},
    {"curl {url}/type-params -F \"html= <body>Hi</body>;type=text/html;charset=verymoo\"", ""},
    {"curl -L -T {dir}/lines.txt {url}/r303/", ""},
    {"curl -G -d a=1 --url-query b=2 '{url}/q?z=0'", ""},
    {"curl -L --post301 -d a=1 {url}/r301", "curl sends the POST again with its body; Quib sends GET without it "
     "(--post301)", {"follow-ups"}, cannot_hold},
    {"curl -L --post302 -d a=1 {url}/r302", "(--post302)", {"follow-ups"}, cannot_hold},
    {"curl -L --post303 -d a=1 {url}/r303", "(--post303)", {"follow-ups"}, cannot_hold},
    {"curl -X POST -L {url}/r302", std::string(kMethodAfterRedirect), {"follow-ups"}, cannot_hold},
    {"curl -X PUT -d a=1 -L {url}/r301", std::string(kMethodAfterRedirect), {"follow-ups"}, cannot_hold},
    {"curl -L -e 'https://example.test/from;auto' {url}/r302", "Quib sends no Referer after a redirect",
     {"follow-ups"}, cannot_hold},
    // No redirect allowed is not following them; curl fails at the one it does not follow.
    {"curl -L --max-redirs 0 {url}/r302 || true", ""},
    {"curl -L --max-redirs 1 {url}/r2 || true", "Quib follows up to 10 redirects whatever curl's limit",
     {"follow-ups"}, cannot_hold},
    {"curl {url}/info-form -F a=1 -H 'Content-Type: text/info'", "curl sends it as text/info",
     {"content-type", "content-length", "body"}, cannot_hold},
    {"curl {url}/first {url}/second", std::string(kOnlyFirst), {"follow-ups"}, cannot_hold},
    {"curl {url}/first --next -d a=1 {url}/second", std::string(kOnlyFirst), {"follow-ups"}, cannot_hold},
    {"curl {url}/variable -H \"X-Home: $HOME\" -H 'X-Kept: $HOME'", "$HOME is read as written", {"x-home"},
     cannot_hold},
};

std::string lower(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for negative values, which bytes
  // from 0x80 up have where char is signed.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Applied to the method on both sides when a row lists "method": curl's "patch" and Quib's "PATCH"
// then both read PATCH.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Bytes as readable text: line ends and other control bytes escaped.
std::string shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Compared as a signed char, a byte such as 0xe9 would be negative, fall under the `< 0x20`
    // test below and be escaped. As unsigned it passes through, so UTF-8 text stays readable. A
    // line feed gets a real line break after its escape, which lets a mismatch show line by line.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
    else out += c;
  }
  return out;
}

// The parts of a multipart body, each its header lines and content as sent.
std::vector<std::string> parts(const std::string& body, const std::string& boundary) {
  // Example with boundary B and the body "--B\r\nH: v\r\n\r\n1\r\n--B--\r\n": the first delimiter
  // is at 0 and `start` is 3, `next` is the line end before "--B--", the part pushed is "H:
  // v\r\n\r\n1", and the second round stops at the closing "--".
  const std::string delimiter = "--" + boundary;
  std::vector<std::string> out;
  // The first delimiter is looked for without a line end before it, as it may open the body. A
  // body without any delimiter gives an empty list.
  auto at = body.find(delimiter);
  while (at != std::string::npos) {
    const auto start = at + delimiter.size();
    if (body.compare(start, 2, "--") == 0) break;
    const auto next = body.find("\r\n" + delimiter, start);
    if (next == std::string::npos) {
      // Kept as a marked part instead of dropped, so that a cut-off body shows up in the
      // comparison.
      out.push_back("unterminated: " + body.substr(start));
      break;
    }
    // The first 2 skips the line end after the delimiter, the second takes the same two bytes off
    // the length. The line end at `next` belongs to the following delimiter and is left out as
    // well.
    out.push_back(body.substr(start + 2, next - start - 2));
    // Steps over the line end to the dashes, so that `at + delimiter.size()` is right again in the
    // next round.
    at = next + 2;
  }
  return out;
}

// The match is exact, and header names arrive here in lower case, so a row must write them in
// lower case too.
bool unlike(const Line& line, std::string_view what) {
  return std::ranges::find(line.unlike, what) != line.unlike.end();
}

// `name` must be given in lower case. The first header of that name wins, and a missing header
// (nullopt) stays distinct from one with an empty value.
std::optional<std::string> header_value(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (lower(key) == name) return value;
  return std::nullopt;
}

// A received request as the comparison sees it, as text so that a mismatch shows in full.
std::string described(const Request& request, const Line& line) {
  // Both sides of a comparison go through here with the same `line`, so whatever is left out is
  // left out of both.
  std::vector<std::string> headers;
  std::string boundary;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    // This skip comes before the multipart check. A row that lists "content-type" therefore never
    // yields a boundary: its body would be compared as plain bytes and its content-length is kept,
    // which is why the text/info form row lists content-type, content-length and body together.
    if (key == "user-agent" || unlike(line, key)) continue;
    if (key == "content-type" && value.starts_with("multipart/form-data")) {
      const auto at = value.find("boundary=");
      // 9 is the length of "boundary=". Everything after it is taken, so the boundary is expected
      // unquoted and as the last parameter.
      if (at != std::string::npos) boundary = value.substr(at + 9);
      headers.push_back(key + ": multipart/form-data");
      continue;
    }
    headers.push_back(key + ": " + value);
  }
  // The boundaries differ, and with them the length.
  if (!boundary.empty()) std::erase_if(headers, [](const std::string& h) { return h.starts_with("content-length:"); });
  // Sorting makes the order of headers irrelevant, while a header sent twice still appears twice
  // and must do so on both sides.
  std::ranges::sort(headers);
  // The target is compared exactly for each row; only the method can be loosened.
  std::string out = (unlike(line, "method") ? upper(request.method) : request.method) + " " + request.target + "\n";
  for (const auto& h : headers) out += h + "\n";
  if (unlike(line, "body")) return out;
  if (boundary.empty()) return out + "body: " + shown(request.body) + "\n";
  // Parts are listed in the order sent, with their header lines untouched, so order, names and
  // spelling inside a part all count.
  for (const auto& part : parts(request.body, boundary)) out += "part: " + shown(part) + "\n";
  return out;
}

// Each test gets its own app, pair of recording servers, workspace and directory of input files.
// The constructor builds the app and the servers, SetUp starts the app and writes the files, and
// the helpers below run a line one way or the other and collect what arrived.
class CurlImport : public ::testing::Test {
 protected:
  // Both servers share one handler, so a path is answered alike over plain HTTP and TLS. The TLS
  // certificate is self-signed, which is why the {tls} rows carry -k or --insecure.
  CurlImport()
      : dir_(temp_dir()),
        fixture_(true, dir_, bundled_and_test_plugin_paths(dir_)),
        plain_(handler()),
        tls_(handler(), http::test_support::TlsSetup{tls::test_support::test_pki().self_signed_cert.string(),
                                                      tls::test_support::test_pki().self_signed_key.string(), ""}) {}

  void SetUp() override {
    // The order matters: the client is made from the started app, and the workspace, whose id goes
    // with each import, is created through that client.
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "Curl"}});
    // The lines name their files relative to the working directory, as a user's shell would.
    files_ = "curl-import-" + std::to_string(std::random_device()());
    // The random number in the name keeps runs that share a working directory out of each other's
    // files.
    std::filesystem::create_directories(files_);
    // 20 bytes with three kinds of break: \r\n, \n and a lone \r inside a line. curl drops
    // carriage returns and line feeds from a file given to -d and keeps all of them with
    // --data-binary, so the same file tells the two apart.
    write("lines.txt", "line1\r\nli\rne2\nline3\n");
    write("a b.txt", "spaced name\n");
    write("empty.txt", "");
    // Holds characters that --data-urlencode has to escape, among them & (%26), = (%3D) and the
    // final line feed (%0A).
    write("form.txt", "a b&c=d\n");
    // One line ends in \r\n and the other in \n; neither ending may become part of a header value.
    write("headers.txt", "X-From-File: 1\r\nX-Two: 2\n");
    write("data.json", "{\"k\": [1, 2]}\n");
    // Square brackets are a URL pattern to curl, so the row that uses this file passes -g to have
    // them taken literally.
    write("te[]st.txt", "x");
    write("comma,and;.txt", "y");
    write("etag.txt", "\"abc123\"\r\n");
    // curl reads header lines in a cookie file too; without a domain or path a cookie goes everywhere.
    write("set-cookies.txt",
          "Set-Cookie: sc1=one; path=/\n"
          "set-cookie: sc2=two; domain=127.0.0.1\n"
          "Set-Cookie: gone=x; path=/elsewhere\n"
          "Set-Cookie: old=x; Max-Age=0\n"
          "Set-Cookie: far=x; domain=example.com\n");
    std::string all_bytes;
    // Each byte value once, so any change to zero bytes, line ends or bytes above 0x7f shows. The
    // counter is an int because an 8-bit one could never reach 256.
    for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
    write("blob.bin", all_bytes);
    // Tab-separated fields: domain, subdomain flag, path, secure flag, expiry, name, value. The
    // #HttpOnly_ line is a cookie, not a comment. Expiry 0 marks a session cookie, which -j
    // discards; 1 is long past and 4102444800 is the start of 2100. The cookie with path /p fits
    // /p/q but not /session, and those for /other and example.com fit neither request.
    write("cookies.txt",
          "# Netscape HTTP Cookie File\n"
          "127.0.0.1\tFALSE\t/\tFALSE\t0\tsess\tone\n"
          "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thonly\ttwo\n"
          "127.0.0.1\tFALSE\t/other\tFALSE\t0\tnope\tx\n"
          "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure\tx\n"
          "127.0.0.1\tFALSE\t/\tFALSE\t1\texpired\tx\n"
          "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tlasting\tyes\n"
          "example.com\tFALSE\t/\tFALSE\t0\tforeign\tx\n"
          "127.0.0.1\tFALSE\t/p\tFALSE\t0\tlongpath\tz\n");
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing it, so leftovers do not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(files_, ignored);
  }

  static http::test_support::Handler handler() {
    // The answer depends on the target alone, so curl and Quib meet the same redirects whichever
    // runs first. /landed gets the plain "ok" and ends each chain.
    return [](const Request& request) {
      if (request.target == "/redirect") return http::test_support::reply("", 302, {{"Location", "/landed"}});
      // Makes a chain of two redirects, /r2 to /r302 to /landed. With --max-redirs 1 curl stops
      // after requesting /r302, while Quib goes on to /landed.
      if (request.target == "/r2") return http::test_support::reply("", 302, {{"Location", "/r302"}});
      for (const int status : {301, 302, 303}) {
        // A prefix match, because an upload to /r303/ arrives with the file's name appended, as
        // /r303/lines.txt.
        if (request.target.starts_with("/r" + std::to_string(status)))
          return http::test_support::reply("", status, {{"Location", "/landed"}});
      }
      return http::test_support::reply("ok");
    };
  }

  void write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the \r\n and \n endings as written on every platform.
    std::ofstream(files_ / name, std::ios::binary) << bytes;
  }

  std::string filled(std::string text) const {
    // Replaces each occurrence, as some rows name {url} twice, and resumes behind the inserted
    // value so that it is never searched itself. Only the exact keys are touched, which leaves
    // JSON braces such as {"a":1} in the commands alone.
    auto fill = [&text](std::string_view key, const std::string& value) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    };
    fill("{url}", plain_.url(""));
    fill("{tls}", tls_.url(""));
    fill("{authority}", "127.0.0.1:" + std::to_string(plain_.port()));
    fill("{dir}", files_.string());
    return text;
  }

  // What both servers received while `send` ran.
  template <class Send>
  std::vector<Request> received(Send send) {
    // The servers' records cover the whole test, so the counts before `send` mark where its own
    // requests begin. `send` must not return before its requests are done, or they would be
    // counted for the next caller.
    const auto plain_before = plain_.requests().size();
    const auto tls_before = tls_.requests().size();
    send();
    std::vector<Request> out;
    const auto plain = plain_.requests();
    const auto tls = tls_.requests();
    // Plain requests come first and TLS ones after, not by time of arrival. That is enough while
    // each row talks to just one of the servers.
    out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(plain_before), plain.end());
    out.insert(out.end(), tls.begin() + static_cast<std::ptrdiff_t>(tls_before), tls.end());
    return out;
  }

  void run_curl(const std::string& command) {
    // No ~/.curlrc of the machine's user takes part.
    const std::string home = (dir_ / "home").string();
    std::filesystem::create_directories(home);
    // bash is needed for the pipes, redirections, $'...' strings and line continuations in the
    // table. curl may look for its .curlrc through any of these three variables, so all point to
    // the new directory. This HOME is also what bash puts into the X-Home header.
    process::HiddenCommand bash{"bash", {"-c", command}, {{"HOME", home}, {"CURL_HOME", home}, {"XDG_CONFIG_HOME", home}}};
    auto run = process::run_output(bash, {.input = std::nullopt, .limit = std::chrono::seconds(30), .stop = {}});
    ASSERT_TRUE(run) << run.error().message;
    // This is the status of the whole line: for a pipe into head it is head's, and rows in which
    // curl is meant to fail end in `|| true`.
    EXPECT_EQ(run->exit_code, 0) << run->standard_error;
  }

  // A refused command comes back as its error text, which lets the tests compare the message
  // itself.
  std::expected<Json, std::string> call(const std::string& command, const Json& args) {
    auto reply = client_->rpc(command, args.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply);
  }

  // The request Quib makes of the line, stored, then sent.
  void import_and_send(const std::string& command, const Line& line) {
    auto request = call("cmd_curl_to_request", {{"command", command}, {"workspaceId", workspace_}});
    ASSERT_TRUE(request) << request.error();
    const std::string description = (*request)["description"];
    // An empty warning is a strict demand: any remark the importer makes fails the row.
    if (line.warning.empty()) {
      EXPECT_EQ(description, "");
    } else {
      EXPECT_NE(description.find(line.warning), std::string::npos) << description;
    }
    // The importer's reply is stored unchanged and sending gets only the id, so the servers see
    // what survived storing, not just what was parsed.
    const std::string id = new_id(*client_, *request);
    auto sent = call("cmd_send_http_request", {{"requestId", id}});
    ASSERT_TRUE(sent) << sent.error();
    // The call can succeed and still return a response that records a failed send, so both are
    // checked.
    EXPECT_EQ((*sent)["error"], nullptr) << (*sent)["error"];
  }

  // Must stay declared before `fixture_`: members are initialised in declaration order, and the
  // fixture is built from this path.
  std::filesystem::path dir_;
  AppFixture fixture_;
  Server plain_;
  Server tls_;
  // Empty until SetUp, since a client can only be had once the app is started.
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
  std::filesystem::path files_;
};

TEST_F(CurlImport, QuibSendsWhatCurlSends) {
  // Guards against a table that has lost its rows, over which the loop would pass without testing
  // anything.
  ASSERT_GE(kLines.size(), 50u);
  for (const Line& line : kLines) {
    const std::string command = filled(line.command);
    SCOPED_TRACE(command);
    // The same filled text goes to both sides, one after the other, so each gets its own slice of
    // the servers' records.
    const auto by_curl = received([&] { run_curl(command); });
    const auto by_quib = received([&] { import_and_send(command, line); });
    // Without this, a row in which neither side sent anything would count as agreement.
    EXPECT_FALSE(by_curl.empty());
    const bool follow_ups = unlike(line, "follow-ups");
    if (!follow_ups) {
      EXPECT_EQ(by_quib.size(), by_curl.size());
    }
    // Never indexes past the shorter list, even after the size check has failed. With follow-ups
    // excused the cap is 1; otherwise the third value repeats curl's count and adds no limit. For
    // 2 requests by curl and 1 by Quib, the first pair is still compared.
    const std::size_t compared = std::min({by_curl.size(), by_quib.size(), follow_ups ? 1 : by_curl.size()});
    for (std::size_t i = 0; i < compared; ++i) {
      EXPECT_EQ(described(by_quib[i], line), described(by_curl[i], line));
      // Whatever else differs, Quib sends no credentials that curl does not.
      if (const auto sent = header_value(by_quib[i], "authorization")) {
        // Reads the raw requests, so it also holds where a row lists "authorization" as unlike. If
        // curl sent none, the right side is nullopt and the check fails.
        EXPECT_EQ(sent, header_value(by_curl[i], "authorization"));
      }
    }
  }
  const auto same = std::ranges::count_if(kLines, [](const Line& line) { return line.unlike.empty(); });
  // The variable hides the enumerator of the same name, so the lambda has to write
  // Difference::cannot_hold in full.
  const auto cannot_hold = std::ranges::count_if(
      kLines, [](const Line& line) { return !line.unlike.empty() && line.difference == Difference::cannot_hold; });
  // The declared count is what remains, so the three add up to the table's size. std::ssize keeps
  // the subtraction signed, like the counts.
  fmt::print("{} command lines: {} send the same, {} differ as declared, {} in what a request cannot hold\n",
             kLines.size(), same, std::ssize(kLines) - same - cannot_hold, cannot_hold);
}

// Only the conversion is called here and nothing is sent, so the hosts need not exist.
TEST_F(CurlImport, TheLineIsReadAsAShellReadsIt) {
  // The line break ends the first command, so the second curl must leave no trace. The two headers
  // expected are X and the one from -A, which the table's comparison leaves out.
  auto request = call("cmd_curl_to_request", {{"command", "curl -A curl https://a.test/x -H 'X: 1'\ncurl https://b.test"},
                                              {"workspaceId", workspace_}});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ((*request)["url"], "https://a.test/x");
  EXPECT_EQ((*request)["headers"].size(), 2u);

  // The quote before X closes the one opened before https, so the quote after 1 opens a new string
  // that never ends.
  EXPECT_EQ(call("cmd_curl_to_request", {{"command", "curl 'https://a.test -H 'X: 1'"}, {"workspaceId", workspace_}}).error(),
            "Plugin error: The command has an unterminated ' quote");
  EXPECT_EQ(call("cmd_curl_to_request", {{"command", "curl https://a.test -d \"x"}, {"workspaceId", workspace_}}).error(),
            "Plugin error: The command has an unterminated \" quote");

  // -k turns certificate validation off for this request only; what the record cannot hold is named.
  request = call("cmd_curl_to_request", {{"command", "curl -k --proxy http://p.test:3128 https://a.test"},
                                         {"workspaceId", workspace_}});
  ASSERT_TRUE(request) << request.error();
  // Both fields count: the request's own setting is in force, and its value is off.
  EXPECT_EQ((*request)["settingValidateCertificates"], Json::parse(R"({"enabled":true,"value":false})"));
  // Compared in full, so it also shows that -k, which the request can hold, is not listed as a
  // difference.
  EXPECT_EQ((*request)["description"],
            "Imported from curl with differences: proxies are Quib's settings, not a request's (--proxy).");
}

}  // namespace
}  // namespace quib::app_client
