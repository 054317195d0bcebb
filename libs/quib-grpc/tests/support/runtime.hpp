// A runtime of two threads, as the application's, for the tests that drive calls.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace quib::grpc::test_support {

class Runtime {
 public:
  Runtime() {
    // Both threads serve one context, so handlers without a strand may run at the same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    // Makes both run() calls return even with work pending, so the joins cannot hang on an
    // unfinished coroutine.
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the caller until the coroutine ends, and rethrows its exception.
    return boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future).get();
  }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  // Keeps run() from returning while nothing is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{context_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace quib::grpc::test_support
