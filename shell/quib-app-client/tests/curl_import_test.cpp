// The bundled cURL importer against real curl: each command line of the table runs in bash with
// curl, and goes through cmd_curl_to_request and Quib's send path, to the same recording servers
// on 127.0.0.1 (plain and TLS). What the servers receive from both must agree (method, target,
// headers but User-Agent, body bytes; multipart bodies part by part), except where the
// request's warning names the difference. Files on the lines are relative to the working
// directory, which the test, curl and the plugin runtime share.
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

struct Line {
  std::string command;  // {url}, {tls}, {authority} and {dir} are filled in
  std::string warning;  // what the request's description must name; empty: no warning at all
  std::vector<std::string> unlike = {};  // what the warning says differs: header names, "method" (its case)
};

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
};

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Bytes as readable text: line ends and other control bytes escaped.
std::string shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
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
  const std::string delimiter = "--" + boundary;
  std::vector<std::string> out;
  auto at = body.find(delimiter);
  while (at != std::string::npos) {
    const auto start = at + delimiter.size();
    if (body.compare(start, 2, "--") == 0) break;
    const auto next = body.find("\r\n" + delimiter, start);
    if (next == std::string::npos) {
      out.push_back("unterminated: " + body.substr(start));
      break;
    }
    out.push_back(body.substr(start + 2, next - start - 2));
    at = next + 2;
  }
  return out;
}

// A received request as the comparison sees it, as text so that a mismatch shows in full.
std::string described(const Request& request, const Line& line) {
  auto unlike = [&](const std::string& what) { return std::ranges::find(line.unlike, what) != line.unlike.end(); };
  std::vector<std::string> headers;
  std::string boundary;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    if (key == "user-agent" || unlike(key)) continue;
    if (key == "content-type" && value.starts_with("multipart/form-data")) {
      const auto at = value.find("boundary=");
      if (at != std::string::npos) boundary = value.substr(at + 9);
      headers.push_back(key + ": multipart/form-data");
      continue;
    }
    headers.push_back(key + ": " + value);
  }
  // The boundaries differ, and with them the length.
  if (!boundary.empty()) std::erase_if(headers, [](const std::string& h) { return h.starts_with("content-length:"); });
  std::ranges::sort(headers);
  std::string out = (unlike("method") ? upper(request.method) : request.method) + " " + request.target + "\n";
  for (const auto& h : headers) out += h + "\n";
  if (boundary.empty()) return out + "body: " + shown(request.body) + "\n";
  for (const auto& part : parts(request.body, boundary)) out += "part: " + shown(part) + "\n";
  return out;
}

class CurlImport : public ::testing::Test {
 protected:
  CurlImport()
      : dir_(temp_dir()),
        fixture_(true, dir_, bundled_and_test_plugin_paths(dir_)),
        plain_(handler()),
        tls_(handler(), http::test_support::TlsSetup{tls::test_support::test_pki().self_signed_cert.string(),
                                                      tls::test_support::test_pki().self_signed_key.string(), ""}) {}

  void SetUp() override {
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "Curl"}});
    // The lines name their files relative to the working directory, as a user's shell would.
    files_ = "curl-import-" + std::to_string(std::random_device()());
    std::filesystem::create_directories(files_);
    write("lines.txt", "line1\r\nli\rne2\nline3\n");
    write("a b.txt", "spaced name\n");
    write("empty.txt", "");
    write("form.txt", "a b&c=d\n");
    write("headers.txt", "X-From-File: 1\r\nX-Two: 2\n");
    write("data.json", "{\"k\": [1, 2]}\n");
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
    write("blob.bin", all_bytes);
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
    std::error_code ignored;
    std::filesystem::remove_all(files_, ignored);
  }

  static http::test_support::Handler handler() {
    return [](const Request& request) {
      if (request.target == "/redirect") return http::test_support::reply("", 302, {{"Location", "/landed"}});
      return http::test_support::reply("ok");
    };
  }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(files_ / name, std::ios::binary) << bytes;
  }

  std::string filled(std::string text) const {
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
    const auto plain_before = plain_.requests().size();
    const auto tls_before = tls_.requests().size();
    send();
    std::vector<Request> out;
    const auto plain = plain_.requests();
    const auto tls = tls_.requests();
    out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(plain_before), plain.end());
    out.insert(out.end(), tls.begin() + static_cast<std::ptrdiff_t>(tls_before), tls.end());
    return out;
  }

  void run_curl(const std::string& command) {
    // No ~/.curlrc of the machine's user takes part.
    const std::string home = (dir_ / "home").string();
    std::filesystem::create_directories(home);
    process::HiddenCommand bash{"bash", {"-c", command}, {{"HOME", home}, {"CURL_HOME", home}, {"XDG_CONFIG_HOME", home}}};
    auto run = process::run_output(bash, {.input = std::nullopt, .limit = std::chrono::seconds(30), .stop = {}});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->standard_error;
  }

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
    if (line.warning.empty()) {
      EXPECT_EQ(description, "");
    } else {
      EXPECT_NE(description.find(line.warning), std::string::npos) << description;
    }
    const std::string id = new_id(*client_, *request);
    auto sent = call("cmd_send_http_request", {{"requestId", id}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["error"], nullptr) << (*sent)["error"];
  }

  std::filesystem::path dir_;
  AppFixture fixture_;
  Server plain_;
  Server tls_;
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
  std::filesystem::path files_;
};

TEST_F(CurlImport, QuibSendsWhatCurlSends) {
  ASSERT_GE(kLines.size(), 50u);
  for (const Line& line : kLines) {
    const std::string command = filled(line.command);
    SCOPED_TRACE(command);
    const auto by_curl = received([&] { run_curl(command); });
    const auto by_quib = received([&] { import_and_send(command, line); });
    EXPECT_FALSE(by_curl.empty());
    EXPECT_EQ(by_quib.size(), by_curl.size());
    for (std::size_t i = 0; i < std::min(by_curl.size(), by_quib.size()); ++i) {
      EXPECT_EQ(described(by_quib[i], line), described(by_curl[i], line));
    }
  }
}

TEST_F(CurlImport, TheLineIsReadAsAShellReadsIt) {
  auto request = call("cmd_curl_to_request", {{"command", "curl -A curl https://a.test/x -H 'X: 1'\ncurl https://b.test"},
                                              {"workspaceId", workspace_}});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ((*request)["url"], "https://a.test/x");
  EXPECT_EQ((*request)["headers"].size(), 2u);

  EXPECT_EQ(call("cmd_curl_to_request", {{"command", "curl 'https://a.test -H 'X: 1'"}, {"workspaceId", workspace_}}).error(),
            "Plugin error: The command has an unterminated ' quote");
  EXPECT_EQ(call("cmd_curl_to_request", {{"command", "curl https://a.test -d \"x"}, {"workspaceId", workspace_}}).error(),
            "Plugin error: The command has an unterminated \" quote");

  // -k turns certificate validation off for this request only; what the record cannot hold is named.
  request = call("cmd_curl_to_request", {{"command", "curl -k --proxy http://p.test:3128 https://a.test"},
                                         {"workspaceId", workspace_}});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ((*request)["settingValidateCertificates"], Json::parse(R"({"enabled":true,"value":false})"));
  EXPECT_EQ((*request)["description"],
            "Imported from curl with differences: proxies are Quib's settings, not a request's (--proxy).");
}

}  // namespace
}  // namespace quib::app_client
