// The threads that run the sends awaited from one execution context: a bounded pool of threads,
// started as sends need them and reused, and one timeline writer. The threads do a send's own
// work (records, files, the body's hand-over); while it waits on the network a send holds none
// (the process's transfer loop drives every transfer), so no peer can keep other sends waiting.
// A step that finds every thread busy waits in line. The pool belongs to the context (an Asio service): stopping
// it, or destroying the context, cancels the running sends and joins the threads.
#pragma once

#include <chrono>
#include <cstddef>

#include "quib/send/timeline.hpp"

namespace boost::asio {
class execution_context;
}

namespace quib::send {

// At most this many sends do their own work at once per context.
inline constexpr std::size_t kMaxSendThreads = 32;

struct SendStopReport {
  std::size_t cancelled = 0;   // sends running or waiting in line when the stop began
  std::size_t unfinished = 0;  // of those, still running when the time was up
};

// Refuses new sends, cancels the running and waiting ones (each closes its record), and waits up
// to `limit` for them to end; when all did, joins the threads. A stopped pool stays stopped.
SendStopReport stop_sends(boost::asio::execution_context& context, std::chrono::milliseconds limit);

// The threads the context's sends use now (transfers and the timeline writer).
std::size_t send_thread_count(boost::asio::execution_context& context);

// Holds the context's timeline writer back while the hold lives.
[[nodiscard]] TimelineWriter::Hold hold_timeline_writer(boost::asio::execution_context& context);

}  // namespace quib::send
