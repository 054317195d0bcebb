// The cancel signal of one send: a single-value cell written by the cancel-event listener and
// read by the pipeline and its hooks. A write fails once every reader is gone, which is how the
// listener learns that the send has ended.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "quib/http/event.hpp"

namespace quib::send {

class CancelReceiver;
struct CancelState;  // the shared cell

// Sends `true` to the readers. Copies share the cell.
class CancelSender {
 public:
  // Fails with the debug text "SendError { .. }" when no reader is left.
  [[nodiscard]] std::expected<void, std::string> cancel() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_channel();
  explicit CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

// A reader of the cell; copies are further readers. The HTTP layer watches the same flag.
class CancelReceiver {
 public:
  CancelReceiver(const CancelReceiver& other);
  CancelReceiver& operator=(const CancelReceiver& other);
  CancelReceiver(CancelReceiver&& other) noexcept;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  ~CancelReceiver();

  bool is_canceled() const;
  // The flag as the HTTP transaction and its body reader watch it.
  const http::CancelSignal& signal() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_channel();
  explicit CancelReceiver(std::shared_ptr<CancelState> state);
  void release();
  std::shared_ptr<CancelState> state_;
};

// A new cell holding false, with its writer and first reader.
std::pair<CancelSender, CancelReceiver> cancel_channel();

}  // namespace quib::send
