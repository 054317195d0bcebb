// The cancel cell of one send. Readers are counted so that the canceller can tell a running send
// from one that has ended; the flag itself is the HTTP layer's, so the transfer sees it directly.
#include "quib/send/cancel.hpp"

namespace quib::send {

struct CancelState {
  http::CancelSignal signal;
  std::atomic<std::size_t> receivers{0};
};

std::pair<CancelSender, CancelReceiver> cancel_channel() {
  auto state = std::make_shared<CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

std::expected<void, std::string> CancelSender::cancel() const {
  if (state_->receivers.load() == 0) return std::unexpected(std::string("SendError { .. }"));
  state_->signal.cancel();
  return {};
}

CancelReceiver::CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {
  ++state_->receivers;
}

CancelReceiver::CancelReceiver(const CancelReceiver& other) : state_(other.state_) {
  if (state_) ++state_->receivers;
}

CancelReceiver& CancelReceiver::operator=(const CancelReceiver& other) {
  if (this == &other) return *this;
  release();
  state_ = other.state_;
  if (state_) ++state_->receivers;
  return *this;
}

CancelReceiver::CancelReceiver(CancelReceiver&& other) noexcept : state_(std::move(other.state_)) {}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  return *this;
}

CancelReceiver::~CancelReceiver() { release(); }

void CancelReceiver::release() {
  if (state_) --state_->receivers;
  state_.reset();
}

bool CancelReceiver::is_canceled() const { return state_ && state_->signal.is_canceled(); }

const http::CancelSignal& CancelReceiver::signal() const { return state_->signal; }

}  // namespace quib::send
