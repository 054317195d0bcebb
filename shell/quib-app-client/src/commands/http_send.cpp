// The two send commands: a stored request, recorded as a new response in its history, and an
// unsaved request, whose response and body exist only in the result. Both run the send driver;
// what they add is the response record, the loading of environment and cookie jar, and the
// cancel event the front end may emit while the send runs.
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/app_client/http_request.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/recording.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdSendEphemeralRequestReq;
using commands::CmdSendHttpRequestReq;

constexpr std::string_view kCancelEventPrefix = "cancel_http_response_";

void warn_cancel_failed(bool ephemeral, const std::string& error) {
  if (ephemeral) {
    app_log().warn("Failed to send cancel event for ephemeral request {}", error);
  } else {
    app_log().warn("Failed to send cancel event for request {}", error);
  }
}

// The cancel event of one send, heard while the send runs and removed with it: an ended send
// keeps nothing in the shell. A cancel that races the end finds the readers gone and only warns;
// one that comes later reaches no listener and gets the same warning from answer_late_cancels.
// An unsaved send has no id yet, so every unsaved send listens on the bare prefix and one such
// event stops them all.
//
// Whether any unsaved send has ended: a late bare cancel warns only then. (A stored send's end
// is told by its response row.) One flag for the run, whatever the number of sends.
struct UnsavedSendEnded {
  std::atomic<bool> ended{false};
};

class CancelListener {
 public:
  CancelListener(shell::App app, std::string_view response_id, send::CancelSender sender, bool ephemeral)
      : app_(std::move(app)) {
    id_ = app_.listen(std::string(kCancelEventPrefix) + std::string(response_id),
                      [sender = std::move(sender), ephemeral](shell::ListenerId, const std::string&) {
                        auto sent = sender.cancel();
                        if (!sent) warn_cancel_failed(ephemeral, sent.error());
                      });
  }
  CancelListener(const CancelListener&) = delete;
  CancelListener& operator=(const CancelListener&) = delete;
  ~CancelListener() { app_.unlisten(id_); }

 private:
  shell::App app_;
  shell::ListenerId id_ = 0;
};

Result<std::optional<models::CookieJar>> find_cookie_jar(const shell::App& app,
                                                         const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return read_db(app, [&](models::ClientDbReader& db) { return get_cookie_jar(db, *id); });
}

Result<std::optional<models::Environment>> find_environment(const shell::App& app,
                                                            const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return read_db(app, [&](models::ClientDbReader& db) { return get_environment(db, *id); });
}

// Lets go of a finished send and of the command's cancel reader before the command answers
// (the operation's frames hold readers too): a cancel event that comes from now on meets an
// ended send and only logs the warning.
void release_send(boost::asio::awaitable<SendOutcome>& sending, send::CancelReceiver& receiver) {
  { auto done = std::move(sending); }
  { auto released = std::move(receiver); }
}

// The caller's warning of an environment the send goes on without.
std::string missing_environment(const std::string& id, const AppError& error) {
  const bool not_found = error.message().find("not found") != std::string::npos;
  return "environment " + id + (not_found ? " not found" : " could not be read: " + error.message()) +
         ": sent without it, with the base and folder environments only";
}

struct Created {
  models::HttpRequest request;
  models::HttpResponse response;
  // Looked up in the same pool job once the record is stored: one trip to the pool, not three.
  Result<std::optional<models::Environment>> environment;
  Result<std::optional<models::CookieJar>> cookie_jar;
};

// The caller's cancel of its call stops the send as the cancel event does; held while it runs.
std::shared_ptr<void> stop_on_caller_cancel(const std::shared_ptr<CallScope>& call, const send::CancelSender& sender) {
  if (!call) return nullptr;
  return call->on_cancel([sender] { (void)sender.cancel(); });
}

Future cmd_send_http_request(shell::Window window, CmdSendHttpRequestReq params) {
  const auto call = this_call();
  shell::App app = window.app();
  const auto start = send::Clock::now();
  const models::UpdateSource source = window_source(window);
  models::HttpResponseRecorder recorder(query_manager_state(app), source, blob_manager_state(app),
                                        app.state<ResponsesDir>().path);

  // The cancel event is heard from before the record is announced: a front end that cancels as
  // soon as it sees the record must reach this send.
  models::HttpResponse response;
  response.id = models::generate_prefixed_model_id(*models::HttpResponse::kind.id_prefix);
  auto [sender, receiver] = send::cancel_channel();
  const auto caller_cancel = stop_on_caller_cancel(call, sender);
  const CancelListener listener(app, response.id, std::move(sender), false);

  // The lookup gives its connection back before the write transaction starts.
  auto created = co_await on_pool(window, [&]() -> Result<Created> {
    auto request = read_db(app, [&](models::ClientDbReader& db) {
      return get_http_request(db, params.request_id);
    });
    if (!request) return std::unexpected(std::move(request.error()));
    response.request_id = request->id;
    response.workspace_id = request->workspace_id;
    response.state = models::HttpResponseState::Initialized;
    auto stored = lift(recorder.create(response));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return Created{std::move(*request), std::move(*stored), find_environment(app, params.environment_id),
                   find_cookie_jar(app, params.cookie_jar_id)};
  });
  if (!created) co_return std::unexpected(created.error().message());

  auto& environment = created->environment;
  if (!environment) {
    app_log().warn("Failed to find environment by id {} {}", *params.environment_id,
                   environment.error().message());
    if (call) call->warn(missing_environment(*params.environment_id, environment.error()));
    environment = std::nullopt;
  }
  auto& cookie_jar = created->cookie_jar;
  if (!cookie_jar) {
    // The record must not stay `initialized`: it is closed with the error the command returns.
    const std::string text = cookie_jar.error().message();
    const std::int32_t elapsed = send::elapsed_millis(start);
    auto closed = co_await on_pool(
        window, [&] { return recorder.fail(created->response, text, elapsed); });
    if (!closed && closed.error().kind() != models::ModelErrorKind::ModelNotFound) {
      co_return std::unexpected(text + "; the failure could not be stored: " + closed.error().message());
    }
    co_return std::unexpected(text);
  }

  // Made apart from its co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto sending = send_http_request(window, created->request, created->response,
                                   std::move(*environment), std::move(*cookie_jar), receiver);
  SendOutcome outcome = co_await std::move(sending);
  release_send(sending, receiver);
  if (outcome.unrecorded) co_return std::unexpected(outcome.unrecorded_text());
  co_return codec::to_json_text(outcome.response);
}

std::string unsaved_too_large(std::size_t reply, std::size_t body) {
  return "the unsaved send's reply would be " + std::to_string(reply) + " bytes (its body of " + std::to_string(body) +
         " bytes as numbers), more than the " + std::to_string(shell::kMaxMessageBytes >> 20) +
         " MiB one message may hold: a stored send (cmd_send_http_request) keeps the body in a file, and "
         "cmd_save_response copies it anywhere, at any size";
}

Future cmd_send_ephemeral_request(shell::Window window, CmdSendEphemeralRequestReq params) {
  const auto call = this_call();
  shell::App app = window.app();

  // Sent as a copy: nothing of it, nor of its response, is stored.
  params.request.id.clear();
  models::HttpResponse response;
  response.created_at = models::now_utc();
  response.updated_at = models::now_utc();
  response.state = models::HttpResponseState::Initialized;

  struct Found {
    std::optional<models::Environment> environment;
    std::optional<models::CookieJar> cookie_jar;
  };
  // Both in one trip to the pool, and none without an id to look up.
  auto lookup = [&]() -> Result<Found> {
    auto environment = find_environment(app, params.environment_id);
    if (!environment) return std::unexpected(std::move(environment.error()));
    auto cookie_jar = find_cookie_jar(app, params.cookie_jar_id);
    if (!cookie_jar) return std::unexpected(std::move(cookie_jar.error()));
    return Found{std::move(*environment), std::move(*cookie_jar)};
  };
  Result<Found> found = Found{};
  if (params.environment_id || params.cookie_jar_id) found = co_await on_pool(window, lookup);
  if (!found) co_return std::unexpected(found.error().message());

  auto [sender, receiver] = send::cancel_channel();
  const auto caller_cancel = stop_on_caller_cancel(call, sender);
  const CancelListener listener(app, response.id, std::move(sender), true);
  auto sending = send_http_request(window, params.request, response, std::move(found->environment),
                                   std::move(found->cookie_jar), receiver);
  SendOutcome outcome = co_await std::move(sending);
  release_send(sending, receiver);
  if (auto flag = app.try_state<UnsavedSendEnded>()) flag->ended = true;
  if (!outcome.body) {
    std::string text = "Unsaved response did not return a body";
    if (outcome.failure) text += ": " + *outcome.failure;
    co_return std::unexpected(AppError::generic(std::move(text)).message());
  }
  // Refused before it is built, where it could not go as one message: the body as a list of
  // numbers is up to four times its size.
  if (const std::size_t size = commands::ephemeral_response_size(outcome.response, *outcome.body);
      size > kLargestReply) {
    co_return std::unexpected(unsaved_too_large(size, outcome.body->size()));
  }
  co_return commands::ephemeral_response_text(outcome.response, *outcome.body);
}

}  // namespace

void answer_late_cancels(shell::App& app) {
  auto unsaved = std::make_shared<UnsavedSendEnded>();
  app.manage_shared(unsaved);
  app.on_unheard(std::string(kCancelEventPrefix), [app = shell::WeakApp(app), unsaved](std::string_view event,
                                                                                   const std::string&) {
    // Only a send that has ended warns: an id that never was sent is not one. The row is read by
    // its key where the event is delivered, so the warning keeps the event's order.
    const bool ephemeral = event == kCancelEventPrefix;
    if (ephemeral && !unsaved->ended) return;
    if (!ephemeral) {
      auto running = app.lock();
      if (!running) return;
      const std::string response_id(event.substr(kCancelEventPrefix.size()));
      auto stored = read_db(*running, [&](models::ClientDbReader& db) { return get_http_response(db, response_id); });
      if (!stored) return;
    }
    // The same error a listener gets from a channel whose readers are gone.
    auto [sender, receiver] = send::cancel_channel();
    { auto ended = std::move(receiver); }
    auto sent = sender.cancel();
    warn_cancel_failed(ephemeral, sent ? std::string() : sent.error());
  });
}

void register_http_send_commands(Router& router) {
  router.add<CmdSendHttpRequestReq>("cmd_send_http_request", cmd_send_http_request);
  router.add<CmdSendEphemeralRequestReq>("cmd_send_ephemeral_request", cmd_send_ephemeral_request);
}

}  // namespace quib::app_client::app_commands
