// The IPC server's own rules with a stand-in command handler: message shapes, events both ways,
// the connection file, and the single-instance hand-over.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "quib/codec/json.hpp"

#include "quib/shell/ipc.hpp"
#include "quib/shell/single_instance.hpp"
#include "heap_count.hpp"
#include "shell_fixture.hpp"

namespace quib::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Makes a fresh directory under the system's temporary one. The random number in its name keeps
// test runs on one machine apart, and the test that asked for it removes it with `remove_all` at
// its end.
fs::path temp_dir() {
  std::random_device random;
  auto dir = fs::temp_directory_path() / ("quib-ipc-test-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

using test_support::labelled;

// Runs a real server over a real port against an `App` with two windows, `main_0` and `main_1`, so
// a test's client takes the same path as any other. The server is started on `app_` and is
// declared after it, so it is also destroyed first.
class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.create_window(labelled("main_0")));
    ASSERT_TRUE(app_.create_window(labelled("main_1")));
    // Echoes the window and the args of "echo"; declines the rest.
    app_.set_invoke_handler([this](Invocation& invocation) {
      // The reply is ready-written JSON text, passed on without a dump. The byte 0xFF occurs
      // nowhere in valid UTF-8, so this text reaches the server's own handling of bad bytes.
      if (invocation.cmd == "raw") {
        invocation.reply("\"caf\xff\"");  // a stored text of a peer's bytes, as an old record holds
        return true;
      }
      // Returning false declines the command. The client then gets an error such as `command other
      // not found`, and several tests use that as a quick answer that needs no handler.
      if (invocation.cmd != "echo") return false;
      // Noted before the reply goes out, so a test that has received the reply reads the value
      // that belongs to its own call.
      args_were_text_ = invocation.args.is_text();
      invocation.reply(Json{{"window", invocation.window.label()}, {"args", *invocation.args}}.dump());
      return true;
    });
    auto server = IpcServer::start(app_, token_);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server goes first because it was started on `app_`: no connection may still call into an
    // app that is shutting down.
    server_->stop();
    app_.shutdown();
  }
  // Connects with the right token and a limit of 60 seconds. The window named here is the one a
  // call goes to when its message names none; the empty default leaves the connection without one.
  IpcClient client(std::string window = "") {
    auto client = IpcClient::connect(server_->port(), {token_, std::move(window), "", 60s});
    EXPECT_TRUE(client) << client.error().text;
    return std::move(*client);
  }
  // Takes the next message on the connection as the reply, so an event already on its way to this
  // client would be mistaken for it. A failed receive becomes a JSON text, which equals no reply
  // object a test expects.
  Json exchange(IpcClient& client, std::string_view message) {
    EXPECT_TRUE(client.send_text(message));
    auto reply = client.receive();
    return reply ? Json::parse(*reply) : Json("receive failed");
  }

  App app_ = App::create({}, 2, 1);
  std::string token_ = random_token();
  std::unique_ptr<IpcServer> server_;
  // Atomic because the handler sets it while serving a connection and the test's own thread reads
  // it.
  std::atomic<bool> args_were_text_{false};
};

// The first two cases show the routing: without `window` the call goes to the connection's
// `main_1`, and with `"window":"main_0"` it goes there instead. Missing `args` reach the handler
// as `{}`. A message that is no object has no id to give back, so its reply carries null. Replies
// are compared as values, so the order of their members does not count.
TEST_F(IpcFixture, CallsAreRoutedByShapeAndWindow) {
  auto c = client("main_1");
  struct Case {
    const char* message;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"x":1}})", R"({"id":1,"ok":{"window":"main_1","args":{"x":1}}})"},
      {R"({"id":"a","window":"main_0","cmd":"echo"})", R"({"id":"a","ok":{"window":"main_0","args":{}}})"},
      {R"({"id":2,"window":"main_9","cmd":"echo"})", R"({"id":2,"error":"window not found: main_9"})"},
      {R"({"id":3,"cmd":"other"})", R"({"id":3,"error":"command other not found"})"},
      {R"({"id":4,"cmd":5})", R"({"id":4,"error":"invalid message: `cmd` is not a text"})"},
      {R"([1,2])", R"({"id":null,"error":"invalid message: not a JSON object"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(exchange(c, k.message), Json::parse(k.reply));
  }
}

// A call whose copy stops before it answers says so, rather than the socket's word alone.
TEST_F(IpcFixture, ACallWhoseCopyStopsUnderItSaysSo) {
  // Fulfilled once the handler holds the call. Stopping the server before that could end the
  // connection with no call taken, which is another case than the one meant here. A promise can be
  // set once, so this handler serves a single call.
  std::promise<void> taken;
  std::function<void(std::expected<std::string, std::string>)> unanswered;
  app_.set_invoke_handler([&](Invocation& invocation) {
    // Moving the reply out keeps it alive after the handler returns true, so the call counts as
    // taken and stays open.
    unanswered = std::move(invocation.reply);  // never answered
    taken.set_value();
    return true;
  });
  auto c = client();
  // `invoke` blocks until a reply or the end of the connection, so it runs on a thread of its own
  // while this one stops the server.
  auto call = std::async(std::launch::async, [&] { return c.invoke("hang", "{}"); });
  taken.get_future().wait();
  // Besides ending the open call, this keeps later calls from the handler, which refers to locals
  // of this test and stays set in `app_` after they are gone.
  server_->stop();
  const auto outcome = call.get();
  ASSERT_FALSE(outcome);
  // Compared up to the opening bracket: what follows is the socket's own account of the end, which
  // this test leaves open.
  EXPECT_TRUE(outcome.error().starts_with("the running copy is stopping: the connection ended before the reply ("))
      << outcome.error();
  unanswered = nullptr;
}

TEST_F(IpcFixture, AMessageThatDoesNotParseIsAnsweredWithItsIdAndTheFault) {
  auto c = client("main_0");
  struct Case {
    const char* message;
    Json id;
    const char* fault;
  };
  const Case cases[] = {
      // JavaScript's JSON.stringify writes a lone surrogate for a broken pair.
      {R"({"id":7,"cmd":"echo","args":{"t":"\udfff"}})", 7, "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"id":"k","cmd":"echo","args":{"t":"\ud800x"}})", "k", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"args":{"id":5},"id":2.5,"cmd":"echo",)", 2.5, "unexpected end of input"},
      {R"({"args":{"id":5,"x":})", nullptr, "unexpected '}'"},
      {R"({"id":{"n":1},"x":tru})", nullptr, "invalid literal"},
      {R"({"id":)", nullptr, "unexpected end of input"},
      // The id after the fault: read by the message's quotes and brackets alone.
      {R"({"args":{"cmd":"cmd_format_json","payload":{"text":"\udc00"}},"id":42,"cmd":"rpc"})", 42,
       "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"cmd":"echo","args":{"t":"\ud800x"},"id":"late"})", "late",
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"x":"\udc00 \" } ] {","\u0069d":9})", 9, "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"args":["\udc00",{"id":1}],"id":-3.5e2,)", -350.0, "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"args":"\udc00","id":{"n":1}})", nullptr, "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"args":"\udc00","id":"\udc00"})", nullptr, "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    Json reply = exchange(c, k.message);
    EXPECT_EQ(reply["id"], k.id);
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error.starts_with("invalid message: parse error at line 1, column ")) << error;
    // The fault is looked for anywhere in the error, since the parser puts the column and what it
    // was parsing before it and the last token read after it.
    EXPECT_NE(error.find(k.fault), std::string::npos) << error;
  }
}

// The whole reply to each kind of message that does not parse, as the server has always written
// it: the id it reads and the parser's own fault, word for word.
TEST_F(IpcFixture, TheReplyToAMessageThatDoesNotParseIsTheParsersFaultWordForWord) {
  auto c = client("main_0");
  // 300 levels, above the limit of 256, and properly closed, so the depth is the one thing wrong
  // with it.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string message;
    const char* reply;
  };
  // Columns count bytes from 1. In `{"id":7}{"id":8}` the first object takes 8 bytes, so the
  // second brace is at column 9. In the case with id 11 the `é` takes two bytes, which puts the
  // `G` at column 21 and not 20. The three bytes of a byte order mark count as well, and the end
  // of input stands one column past the last byte. Of two ids the later wins: 17 and then 18 gives
  // 18. An id of 18446744073709551616, one more than 64 bits hold, comes back with its digits, and
  // -0 comes back as 0.
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"a":[1,2)",
       R"({"id":1,"error":"invalid message: parse error at line 1, column 38: syntax error while parsing array - unexpected end of input; expected ']'"})"},
      {R"({"id":2,"cmd":"echo","args":{"a":tru}})",
       R"({"id":2,"error":"invalid message: parse error at line 1, column 37: syntax error while parsing value - invalid literal; last read: '\"a\":tru}'"})"},
      {R"({"id":3,"cmd":"echo","args":{"a":"\q"}})",
       R"({"id":3,"error":"invalid message: parse error at line 1, column 36: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"\\q'"})"},
      {R"({"id":4,"cmd":"echo","args":)" + deep + "}",
       R"({"id":4,"error":"invalid message: nested deeper than 256 levels"})"},
      {R"({"id":5,"a":)" + std::string(300, '[') + R"(,"x":})",
       R"({"id":5,"error":"invalid message: nested deeper than 256 levels"})"},
      {R"({"a":)" + deep + R"(,"id":23})", R"({"id":23,"error":"invalid message: nested deeper than 256 levels"})"},
      {R"({"id":6,"cmd":"echo"} x)",
       R"({"id":6,"error":"invalid message: parse error at line 1, column 23: syntax error while parsing value - invalid literal; last read: '\"echo\"} x'; expected end of input"})"},
      {R"({"id":7}{"id":8})",
       R"({"id":7,"error":"invalid message: parse error at line 1, column 9: syntax error while parsing value - unexpected '{'; expected end of input"})"},
      {R"({"cmd":"echo","args":{"t":"\udc00"},"id":9})",
       R"({"id":9,"error":"invalid message: parse error at line 1, column 33: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"})"},
      {"{\"id\":10,\"t\":\"a\x01\"}",
       R"({"id":10,"error":"invalid message: parse error at line 1, column 16: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"})"},
      {"{\"id\":11,\"t\":\"\xC3\xA9\\u12G4\"}",
       R"({"id":11,"error":"invalid message: parse error at line 1, column 21: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: '\"é\\u12G'"})"},
      {R"({"id":12,"n":1e400})",
       R"({"id":12,"error":"invalid message: number overflow parsing '1e400'"})"},
      {R"({"id":13,"n":01})",
       R"({"id":13,"error":"invalid message: parse error at line 1, column 15: syntax error while parsing object - unexpected number literal; expected '}'"})"},
      {R"({"id":14,"n":-})",
       R"({"id":14,"error":"invalid message: parse error at line 1, column 15: syntax error while parsing value - invalid number; expected digit after '-'; last read: '-}'"})"},
      {R"({"id":15,"cmd":"echo",})",
       R"({"id":15,"error":"invalid message: parse error at line 1, column 23: syntax error while parsing object key - unexpected '}'; expected string literal"})"},
      {R"({"id" 16})",
       R"({"id":null,"error":"invalid message: parse error at line 1, column 8: syntax error while parsing object separator - unexpected number literal; expected ':'"})"},
      {R"({"id":17,"id":18,"x":})",
       R"({"id":18,"error":"invalid message: parse error at line 1, column 22: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"})"},
      {R"({"x":"\udc00","\u0069d":19})",
       R"({"id":19,"error":"invalid message: parse error at line 1, column 12: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"})"},
      {R"({"id":{"a":1},"x":nul})",
       R"({"id":null,"error":"invalid message: parse error at line 1, column 22: syntax error while parsing value - invalid literal; last read: '\"x\":nul}'"})"},
      {R"({"id":18446744073709551616,"x":})",
       R"({"id":18446744073709551616,"error":"invalid message: parse error at line 1, column 32: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"})"},
      {R"({"id":-0,"x":})",
       R"({"id":0,"error":"invalid message: parse error at line 1, column 14: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"})"},
      {R"({"id":"\u00e9\ud83d\ude00","x":})",
       R"({"id":"é😀","error":"invalid message: parse error at line 1, column 32: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"})"},
      {"\xEF\xBB\xBF{\"id\":22,",
       R"({"id":22,"error":"invalid message: parse error at line 1, column 13: syntax error while parsing object key - unexpected end of input; expected string literal"})"},
      {"",
       R"({"id":null,"error":"invalid message: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {" \n ",
       R"({"id":null,"error":"invalid message: parse error at line 2, column 2: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {R"([1,2,)",
       R"({"id":null,"error":"invalid message: parse error at line 1, column 6: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {R"("text)",
       R"({"id":null,"error":"invalid message: parse error at line 1, column 6: syntax error while parsing value - invalid string: missing closing quote; last read: '\"text'"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    // Sent and received by hand because `exchange` parses the reply, and this test needs its text.
    ASSERT_TRUE(c.send_text(k.message));
    auto reply = c.receive();
    ASSERT_TRUE(reply) << reply.error().text;
    // A comparison of texts, so the order of the members, the escaping and the way the id is
    // written are held fixed too.
    EXPECT_EQ(*reply, k.reply);
  }
}

// One bad message costs the server the message and a small fixed amount above it, however many
// members come before or after its fault: no list of its members, no value tree up to the fault.
// The heap counts the whole exchange, client and server, but for the one buffer of the message's
// size that the WebSocket layer reads it into, a block mapped from the kernel.
TEST_F(IpcFixture, AMessageThatDoesNotParseCostsTheServerLittleAboveItself) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's heap does not pass through this program's operator new";
#endif
  // The message is 64 MiB and the allowance 4 MiB, so anything that grows with the number of
  // members, such as a list of keys, breaks the limit by far, while fixed buffers fit below it.
  constexpr std::size_t kMessageBytes = std::size_t{64} << 20;
  constexpr std::int64_t kSlack = std::int64_t{4} << 20;
  auto c = client("main_0");
  struct Case {
    const char* name;
    bool fault_first;
  };
  const Case cases[] = {{"the fault before the keys", true}, {"the fault after the keys", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = "{";
    // Room for the fault and the closing members besides the keys, so the text need not be moved
    // to a larger block while it is built.
    text.reserve(kMessageBytes + 64);
    // A low surrogate with no high one before it. The parser stops there, while the `id` stands at
    // the very end, so the server must read on through the keys to find it.
    if (k.fault_first) text += R"("t":"\udc00",)";
    heap_count::append_keys(text, kMessageBytes);
    if (!k.fault_first) text += R"("t":"\udc00",)";
    text += R"("id":7,"cmd":"echo"})";
    std::string fault;
    try {
      // The parser supplies the expected fault, since its column depends on where the fault lies
      // in the message. This runs before the measured part, so the memory it takes is not counted.
      [[maybe_unused]] const Json parsed = Json::parse(text);
    } catch (const Json::parse_error& error) {
      fault = error.what();
      fault.erase(0, fault.find("] ") + 2);
    }
    ASSERT_FALSE(fault.empty());
    // Declared outside the lambda because `ASSERT_TRUE` needs a function that returns void, so the
    // reply has to leave through a captured variable.
    std::expected<std::string, ShellError> reply;
    // The text was built before this call, so its own bytes are not part of the peak.
    const std::int64_t peak = heap_count::peak_of([&] {
      ASSERT_TRUE(c.send_text(text));
      reply = c.receive();
    });
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(Json::parse(*reply), (Json{{"id", 7}, {"error", "invalid message: " + fault}}));
    // The counter saw the exchange (a heap not routed through it would read 0).
    EXPECT_GT(peak, 0) << "bytes held above the message at the peak";
    EXPECT_LT(peak, kSlack) << "bytes held above the message at the peak";
    std::printf("[ figures  ] a %zu MB message that does not parse, %s: %.1f kB above it at the peak\n",
                text.size() >> 20, k.name, static_cast<double>(peak) / 1024);
  }
}

// Calls are scanned rather than parsed, their arguments handed on as text: each message must be
// taken or refused as the JSON parser takes it, and its arguments read back as the parser reads
// them.
TEST_F(IpcFixture, CallsAreTakenAndRefusedAsTheParserWould) {
  auto c = client("main_1");
  const std::string messages[] = {
      R"({"id":1,"cmd":"echo","args":{"x":1,"x":2}})",
      R"({"id":2,"cmd":"echo","args":{"t":"\ud83d\ude00 \u00e9 é \/ \b\f\n\r\t \\ \" \u0000"}})",
      R"({"id":3,"cmd":"echo","args":{"n":[0,-0,1.5e3,-1E-300,18446744073709551616,1e308,1e-400,{}]}})",
      " \t\n{ \"id\" : 4 , \"cmd\" : \"echo\" , \"args\" : { \"a\" : [ ] , \"b\" : { } } } \r\n",
      R"({"\u0069d":5,"cmd":"echo","args":{}})",
      R"({"id":6,"cmd":"echo","args":{"p\u0061yload":1,"q":2}})",
      R"({"id":7,"cmd":"echo","args":[1]})",
      R"({"id":{"a":[1,"]"]},"cmd":"echo"})",
      R"({"id":8,"window":5,"cmd":"echo","args":null})",
      R"({"id":9,"window":"main_0","cmd":"echo","args":{"a":1},"args":{"b":2}})",
      R"({"id":10,"cmd":"e\u0063ho","window":"m\u0061in_0"})",
      "\xEF\xBB\xBF{\"id\":11,\"cmd\":\"echo\"}",
      // Refused:
      R"({"id":20,"cmd":"echo","args":{"n":1e400}})",
      R"({"id":21,"cmd":"echo","args":{"n":01}})",
      R"({"id":22,"cmd":"echo","args":{"n":1.}})",
      R"({"id":23,"cmd":"echo","args":{"n":-}})",
      "{\"id\":24,\"cmd\":\"echo\",\"args\":{\"t\":\"a\x01\"}}",
      R"({"id":25,"cmd":"echo","args":{"t":"\x"}})",
      R"({"id":26,"cmd":"echo","args":{"t":"\u12G4"}})",
      R"({"id":27,"cmd":"echo","args":{}} x)",
      R"({"id":28,"cmd":"echo","args":{"a":[1,]}})",
      R"({"id":29,"cmd":"echo","args":{"a" 1}})",
      R"({"id":30,"cmd":"echo","args":{"a":nul}})",
      R"({"id":31,"cmd":"echo","args":{"a":"\ud800\u0041"}})",
      R"({"id":32,"cmd":"echo","args":{"a":1}})",
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    // With exceptions turned off by the last argument, a message that does not parse gives a
    // discarded value, which picks the branch below.
    const Json parsed = Json::parse(message, nullptr, false);
    Json reply = exchange(c, message);
    if (parsed.is_discarded()) {
      EXPECT_TRUE(reply.value("error", "").starts_with("invalid message: ")) << reply.dump();
      continue;
    }
    // A `window` that is not a text is passed over and not refused: `"window":5` is answered from
    // the connection's own `main_1`.
    const Json& window = parsed.contains("window") ? parsed["window"] : Json();
    // The default stands in for a missing `args` only. An `args` that is present and null is
    // echoed as null. Of repeated keys the parser keeps the last, so `{"x":1,"x":2}` must come
    // back as `{"x":2}`.
    Json args = parsed.value("args", Json::object());
    // The id of a message that parses comes back whole, even as an object such as `{"a":[1,"]"]}`,
    // whereas a message that does not parse gets null for such an id.
    EXPECT_EQ(reply, (Json{{"id", parsed["id"]},
                           {"ok", {{"window", window.is_string() ? window : Json("main_1")}, {"args", args}}}}));
  }
  // An object of plainly written keys goes on as text; anything else as a value.
  (void)exchange(c, R"({"id":40,"cmd":"echo","args":{"payload":{"a":[1]}}})");
  // The flag tells of the last `echo` served, and `exchange` has waited for that reply, so it
  // belongs to the message just sent.
  EXPECT_TRUE(args_were_text_);
  (void)exchange(c, R"({"id":41,"cmd":"echo","args":[1]})");
  EXPECT_FALSE(args_were_text_);
}

TEST_F(IpcFixture, EventsReachTheirWindowsAndClientEventsReachListeners) {
  auto first = client("main_0");
  auto second = client("main_1");
  std::mutex mutex;
  std::condition_variable heard_cv;
  std::vector<std::string> heard;
  // The listener may run on another thread than the test, so `heard` is touched under the mutex on
  // both sides.
  app_.listen("cancel_x", [&](ListenerId, const std::string& payload) {
    std::lock_guard lock(mutex);
    heard.push_back(payload);
    heard_cv.notify_all();
  });
  ASSERT_TRUE(first.emit("cancel_x", R"({"a":true})"));
  {
    std::unique_lock lock(mutex);
    // The predicate covers an event that came before the wait began. Running out of time is no
    // failure by itself: the comparison below then fails on an empty list.
    heard_cv.wait_for(lock, 30s, [&] { return !heard.empty(); });
    EXPECT_EQ(heard, std::vector<std::string>{R"({"a":true})"});
  }

  // The order of these two matters. `main_1` must get its own event and then the common one, and
  // the first message `main_0` gets must be the common one, which shows that neither `only_second`
  // nor the `cancel_x` it sent itself was put before it.
  ASSERT_TRUE(app_.emit_to("main_1", "only_second", "1"));
  ASSERT_TRUE(app_.emit_all("everyone", "[2]"));
  EXPECT_EQ(Json::parse(*second.receive()), Json::parse(R"({"event":"only_second","payload":1})"));
  EXPECT_EQ(Json::parse(*second.receive()), Json::parse(R"({"event":"everyone","payload":[2]})"));
  EXPECT_EQ(Json::parse(*first.receive()), Json::parse(R"({"event":"everyone","payload":[2]})"));
}

// A frame to a window is UTF-8 whatever it was given to carry: a text frame that is not would
// drop the window's connection. The sender of an event that waits for it still hears it leave.
TEST_F(IpcFixture, RepliesAndEventsWithBytesThatAreNotUtf8ReachTheWindowAsReplacements) {
  auto window = client("main_0");
  EXPECT_EQ(exchange(window, R"({"id":1,"cmd":"raw"})"), Json::parse(R"({"id":1,"ok":"caf\ufffd"})"));
  // The first text is the lead byte of a two-byte character with nothing after it, the second the
  // first two bytes of a three-byte one. A cut-off character becomes one U+FFFD, not one for each
  // of its bytes.
  ASSERT_TRUE(app_.emit_all("bytes", "[\"\xc3\",\"\xe2\x82\"]"));
  EXPECT_EQ(Json::parse(*window.receive()), Json::parse(R"({"event":"bytes","payload":["\ufffd","\ufffd"]})"));
  // The call waits for the frame to leave, so it has a thread of its own while this one reads the
  // message.
  std::jthread waiter([&] { EXPECT_TRUE(app_.emit_all_and_wait("waited", "\"\xff\"", {})); });
  EXPECT_EQ(Json::parse(*window.receive()), Json::parse(R"({"event":"waited","payload":"\ufffd"})"));
  waiter.join();
  EXPECT_EQ(exchange(window, R"({"id":2,"cmd":"echo"})")["id"], 2);  // still connected
}

// A client that only sends (`quib emit`, `quib stream`) asks for no events: none is queued for
// it, so it cannot be cut off for not reading them. A wait for a message can be bounded.
TEST_F(IpcFixture, AClientThatOnlySendsIsSentNoEvents) {
  // The last value, false, is what turns events off. The client still names `main_0`, so both
  // events below would otherwise be meant for it.
  auto silent = IpcClient::connect(server_->port(), {token_, "main_0", "", 60s, false});
  ASSERT_TRUE(silent) << silent.error().text;
  auto hearing = client("main_0");
  ASSERT_TRUE(app_.emit_all("everyone", "[3]"));
  ASSERT_TRUE(app_.emit_to("main_0", "first_window", "4"));
  // Events already sent come before a later reply (here the stand-in's refusal of `rpc`), which
  // shows that none was.
  EXPECT_EQ(silent->rpc("echo", "{}").error(), "command rpc not found");
  // `rpc` reads past events on the way to its reply and keeps them for `take_events`. An empty
  // list after a reply therefore means that no event came before it.
  EXPECT_TRUE(silent->take_events().empty());
  EXPECT_EQ(hearing.rpc("echo", "{}").error(), "command rpc not found");
  // The two are `everyone` and `first_window`; the client that hears events serves as the check
  // that both were really sent.
  EXPECT_EQ(hearing.take_events().size(), 2u);

  // A receive with a limit has two layers: the outer one fails when the connection does, and the
  // inner one is empty when the time ran out with nothing to read.
  auto nothing = hearing.receive(50ms);
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_FALSE(*nothing);
}

TEST_F(IpcFixture, APageHearsItsInitializationScriptsFirstThenWhatHappensToItsWindow) {
  WindowConfig config = labelled("main_2");
  // Set before the window is created, since the scripts are part of its configuration.
  config.initialization_scripts = {R"(window.__QUIB_INITIAL_APPEARANCE__ = "dark";)"};
  auto window = app_.create_window(config);
  ASSERT_TRUE(window);
  auto page = client("main_2");
  auto plain = client("main_1");  // a window without scripts gets none
  // The new size is told to the page of this window. The first message of `plain` must be `hello`,
  // so it has heard neither of scripts nor of this change.
  window->set_physical_size(800, 500);
  ASSERT_TRUE(app_.emit_to("main_1", "hello", "1"));
  EXPECT_EQ(Json::parse(*page.receive()),
            Json::parse(R"({"event":"quib://initialization-scripts","payload":["window.__QUIB_INITIAL_APPEARANCE__ = \"dark\";"]})"));
  EXPECT_EQ(Json::parse(*page.receive()), Json::parse(R"({"event":"quib://resized","payload":{"width":800,"height":500}})"));
  EXPECT_EQ(Json::parse(*plain.receive()), Json::parse(R"({"event":"hello","payload":1})"));
}

// Covers both directions of the file, and reading one that is malformed or absent, which must give
// a failed result.
TEST(IpcConnectionFile, IsWrittenForItsOwnerOnlyAndReadsBack) {
  auto dir = temp_dir();
  auto path = dir / "ipc.json";
  ASSERT_TRUE(write_connection_file(path, {4321, "tok", 99}));
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type from the mode and leaves the permission bits; 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto read = read_connection_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->port, 4321);
  EXPECT_EQ(read->token, "tok");
  EXPECT_EQ(read->pid, 99);
  // The first write gave no `assets`, and that reads back as an empty text and not as a failure.
  EXPECT_EQ(read->assets, "");
  // Writes over the file that is already there, so this also checks that a second write replaces
  // the first.
  ASSERT_TRUE(write_connection_file(path, {4321, "tok", 99, "http://127.0.0.1:1/t"}));
  EXPECT_EQ(read_connection_file(path)->assets, "http://127.0.0.1:1/t");
  // Valid JSON whose `port` has the wrong type, which must be refused just like a file that is
  // missing.
  std::ofstream(path) << "{\"port\":\"x\"}";
  EXPECT_FALSE(read_connection_file(path));
  EXPECT_FALSE(read_connection_file(dir / "missing.json"));
  EXPECT_EQ(random_token().size(), 64u);
  EXPECT_NE(random_token(), random_token());
  fs::remove_all(dir);
}

TEST(SingleInstance, ASecondLockFailsAndHandsItsArgumentsOver) {
  auto dir = temp_dir();
  App app = App::create({}, 1, 1);
  // There are three outcomes: an error, a held lock, or success with an empty pointer when another
  // holder has it. That is why the result and the pointer in it are tested apart, here and below.
  auto first = InstanceLock::try_acquire(dir);
  ASSERT_TRUE(first && *first);
  auto second = InstanceLock::try_acquire(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Handover> received;
  // The callback may come on another thread, hence the mutex and the condition variable.
  ASSERT_TRUE((*first)->listen(app, [&](Handover handover) {
    std::lock_guard lock(mutex);
    received = std::move(handover);
    arrived.notify_all();
  }));
  // The sender needs nothing but the directory, through which it finds the copy that listens.
  ASSERT_TRUE(hand_over(dir, {{"quib://import-data?url=x", "--flag"}, "/work"}));
  {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 30s, [&] { return received.has_value(); });
    ASSERT_TRUE(received);
    EXPECT_EQ(received->args, (std::vector<std::string>{"quib://import-data?url=x", "--flag"}));
    EXPECT_EQ(received->cwd, "/work");
  }
  // The callback refers to `received` and the mutex, which are declared after the lock and so
  // would be destroyed before it. Ending the app and the lock here makes sure the listener is gone
  // first.
  app.shutdown();
  first->reset();
  // The directory can be locked again within the same process once the holder is gone, so a file
  // left behind does not count as a lock.
  auto again = InstanceLock::try_acquire(dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  fs::remove_all(dir);
}

// The running copy holds the lock alone; in-process calls share it with each other.
TEST(SingleInstance, CallsShareTheLockAndACopyHoldsItAlone) {
  auto dir = temp_dir();
  using Mode = InstanceLock::Mode;
  {
    // Without a mode the lock is taken for its holder alone, as a running copy takes it.
    auto copy = InstanceLock::try_acquire(dir);
    ASSERT_TRUE(copy && *copy);
    auto call = InstanceLock::try_acquire(dir, Mode::Shared);
    ASSERT_TRUE(call);
    EXPECT_FALSE(*call) << "a call cannot share with a running copy";

    // A call that set up alone lets others in beside it, but not a copy.
    ASSERT_TRUE((*copy)->share());
    // After `share()` both locks are held side by side, and an attempt to hold the lock alone is
    // refused because of them.
    auto other = InstanceLock::try_acquire(dir, Mode::Shared);
    ASSERT_TRUE(other && *other);
    auto start = InstanceLock::try_acquire(dir);
    ASSERT_TRUE(start);
    EXPECT_FALSE(*start);
  }
  // The inner block has ended and released both shared locks; one of them left over would make
  // this fail.
  auto after = InstanceLock::try_acquire(dir);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "every lock went with its holder";
  fs::remove_all(dir);
}

// Gives a connected descriptor that the caller closes, or -1. The path and its closing null must
// fit `sun_path`, 108 bytes on Linux; the short names from `temp_dir` keep well below that.
int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer's end was closed within `limit` (reads see the end of the stream).
bool closed_within(int fd, std::chrono::seconds limit) {
  // `poll` also wakes when the peer hangs up, so a close ends the wait early. A limit of 0s only
  // looks at the present state, and 5s becomes 5000 milliseconds. Time running out counts as not
  // closed.
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return false;
  char byte;
  // 0 is the end of the stream, and a negative result, such as a reset by a peer that closed with
  // data unread, counts as closed too. A byte that was waiting is taken from the stream and means
  // still open.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A silent peer and one that floods without a newline each hold up nothing, and each is cut off.
TEST(SingleInstance, TheHandOverSocketLimitsEachPeer) {
  auto dir = temp_dir();
  App app = App::create({}, 1, 1);
  auto lock = InstanceLock::try_acquire(dir);
  ASSERT_TRUE(lock && *lock);
  std::mutex mutex;
  std::vector<Handover> received;
  ASSERT_TRUE((*lock)->listen(app, [&](Handover handover) {
    std::lock_guard guard(mutex);
    received.push_back(std::move(handover));
  }));

  int silent = connect_unix(dir / "instance.sock");
  ASSERT_GE(silent, 0);
  int flooding = connect_unix(dir / "instance.sock");
  ASSERT_GE(flooding, 0);
  // 512 KiB without a newline, so the line never ends and must run into the size limit.
  const std::string flood(512 * 1024, 'x');
  // The send can block once the socket's buffer is full, so it has its own thread. `MSG_NOSIGNAL`
  // turns a write to a closed peer into an error; without it SIGPIPE would end the test program.
  // How much was sent does not matter.
  std::thread writer([&] { (void)::send(flooding, flood.data(), flood.size(), MSG_NOSIGNAL); });

  ASSERT_TRUE(hand_over(dir, {{"quib://a"}, "/"}, 5s));
  // Must come straight after the hand-over: that the silent peer is still connected shows the
  // hand-over was served beside it and not after its limit.
  EXPECT_FALSE(closed_within(silent, 0s)) << "the hand-over waited for the silent peer's limit";
  EXPECT_TRUE(closed_within(flooding, 5s)) << "a line past the size limit is cut off";
  EXPECT_TRUE(closed_within(silent, 5s)) << "a silent peer is cut off after the time limit";
  // Joined after the flooding peer was cut off, because that is what releases a send still
  // blocked.
  writer.join();
  {
    std::lock_guard guard(mutex);
    // Neither bad peer may produce a hand-over, not even a partial one; the single entry is the
    // proper one.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, std::vector<std::string>{"quib://a"});
  }
  ::close(silent);
  ::close(flooding);
  // As the callback refers to `received` and its mutex, the listener has to be gone before the
  // test's locals are.
  app.shutdown();
  lock->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::shell
