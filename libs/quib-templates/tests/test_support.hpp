// Test support: a render run to its end on a private io_context, and a fake function host that
// records its calls.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quib/templates/renderer.hpp"

namespace quib::templates::test_support {

// Turns a coroutine into a blocking call. An exception thrown by the operation is rethrown from
// the completion handler, leaves through `io.run()` and so reaches the calling test.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  // Optional because the result exists only once the handler has run.
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out = std::move(value);
  });
  // Returns when no work is left, by which time the handler has filled `out`.
  io.run();
  return std::move(*out);
}

struct Call {
  std::string fn;
  FunctionArgs args;
  bool operator==(const Call&) const = default;
};

class FakeCallback : public TemplateCallback {
 public:
  using Fn = std::function<std::expected<std::string, TemplateError>(const Call&)>;

  FakeCallback() = default;
  explicit FakeCallback(Fn fn) : fn_(std::move(fn)) {}

  // Records the call before answering, so a call that returns an error is listed too. Without a
  // function given, each call answers "result".
  RenderResult<std::string> run(std::string fn_name, FunctionArgs args) override {
    calls.push_back(Call{std::move(fn_name), std::move(args)});
    if (!fn_) co_return std::string("result");
    co_return fn_(calls.back());
  }

  // Wraps the value in angle brackets, so a transformed argument is recognizable in the output,
  // and records the offer as "function,argument,value".
  std::expected<std::string, TemplateError> transform_arg(std::string_view fn_name,
                                                          std::string_view arg_name,
                                                          std::string_view arg_value) override {
    transformed.push_back(std::string(fn_name) + "," + std::string(arg_name) + "," +
                          std::string(arg_value));
    // Counts from one and includes the present offer: 2 lets the first pass and fails the second.
    if (fail_transform_at && transformed.size() == *fail_transform_at) {
      return std::unexpected(TemplateError::render_error("no key"));
    }
    return "<" + std::string(arg_value) + ">";
  }

  std::vector<Call> calls;
  std::vector<std::string> transformed;
  std::optional<std::size_t> fail_transform_at;

 private:
  Fn fn_;
};

}  // namespace quib::templates::test_support
