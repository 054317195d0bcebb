// The table's lookup and registration, and dispatch through a real io_context.
#include "quib/rpc/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quib::rpc {
namespace {

struct Caller {
  std::string label;
};
using Router = RpcRouter<Caller>;

Router::Future echo(Caller caller, codec::Json payload) {
  co_return caller.label + ":" + payload.dump();
}
Router::Future other(Caller, codec::Json) { co_return "\"other\""; }
Router::Future failing(Caller, codec::Json) { co_return std::unexpected(std::string("boom")); }

Outcome run(const Router& router, std::string name, codec::Json payload) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context,
                                      router.dispatch(std::move(name), Caller{"main_0"},
                                                      std::move(payload)),
                                      boost::asio::use_future);
  context.run();
  return future.get();
}

TEST(RpcRouter, FindsExactNamesOnly) {
  Router router;
  router.register_command("cmd_metadata", echo);
  router.register_command("models_get_settings", other);
  EXPECT_EQ(router.size(), 2u);
  EXPECT_EQ(router.find("cmd_metadata"), &echo);
  for (std::string_view miss : {"CMD_METADATA", " cmd_metadata", "cmd_metadata ", "cmd_meta", ""}) {
    SCOPED_TRACE(std::string(miss));
    EXPECT_EQ(router.find(miss), nullptr);
  }
}

TEST(RpcRouter, RegisteringANameTwiceKeepsOneEntryTheLaterHandler) {
  Router router;
  router.register_command("a", echo);
  router.register_command("b", other);
  router.register_command("a", failing);
  EXPECT_EQ(router.size(), 2u);
  EXPECT_EQ(router.find("a"), &failing);
  EXPECT_EQ(router.names(), (std::vector<std::string>{"a", "b"}));
}

TEST(RpcRouter, DispatchPassesWindowAndPayloadUnchanged) {
  Router router;
  router.register_command("echo", echo);
  router.register_command("fail", failing);
  for (const char* payload : {"null", "1.5", "\"x\"", "[1,2]", "{\"a\":{}}"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(run(router, "echo", codec::Json::parse(payload)),
              Outcome("main_0:" + std::string(payload)));
  }
  EXPECT_EQ(run(router, "fail", nullptr), Outcome(std::unexpected("boom")));
  EXPECT_EQ(run(router, "nope", nullptr), Outcome(std::unexpected("unknown command: nope")));
  EXPECT_EQ(run(router, "", nullptr), Outcome(std::unexpected("unknown command: ")));
}

}  // namespace
}  // namespace quib::rpc
