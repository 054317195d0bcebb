// The whole `quib` program (`quib-app`; the small `quib` front becomes it for every form it does
// not answer itself). With no arguments (or only deep links) it runs the application until
// SIGINT or SIGTERM; `quib call COMMAND [JSON]` runs one command against the running copy (or
// in-process when none runs) and prints its JSON reply; `quib help` describes the commands and
// the records.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "events.hpp"
#include "help.hpp"
#include "quib/app_client/app.hpp"
#include "quib/app_client/config.hpp"
#include "quib/codec/json.hpp"

namespace {

namespace cli = quib::cli;
namespace app_client = quib::app_client;

int call(const cli::Call& call) {
  if (call.help) return quib::help::print_topic_help(call.command);
  // The argument is checked by a scan that builds nothing (the command reads its request from the
  // text itself); one that cannot be read is reported first, as the front reports it.
  auto payload = cli::read_argument(call.argument);
  if (!payload) return cli::argument_error(payload.error());
  if (auto checked = cli::check_json(payload->view()); !checked) return cli::argument_error(checked.error());
  // A name the table does not know is a usage error, whether a copy runs or not.
  if (!quib::help::known_command(call.command)) return quib::help::unknown_command(call.command);
  app_client::CallRequest request{call.command, payload->view(), call.window, cli::working_directory(),
                                  cli::call_workspace(call)};
  // A call that sends or connects is cancelled on an interrupt, heard by the call's own wait.
  std::optional<cli::InterruptWake> interrupt;
  if (auto stopping = cli::stopped_on_interrupt(call.command)) {
    interrupt.emplace(*stopping);
    request.cancel_event = cli::new_cancel_event();
    request.interrupt_fd = interrupt->fd();
  }
  auto reply = app_client::call_command(request);
  if (interrupt && interrupt->interrupted()) {
    if (reply) cli::stop_what_started(call.command, *reply);
    return cli::kExitInterrupted;
  }
  if (!reply && reply.error().usage) return cli::argument_error(reply.error().text);
  if (!reply) return cli::print_reply(std::unexpected(std::move(reply.error().text)), false, false, payload->view());
  return cli::print_reply(std::move(*reply), call.fail, cli::answers_text(call.command));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto invocation = cli::parse(args);
  if (!invocation) return cli::usage_error(invocation.error());
  if (const auto* run = std::get_if<cli::Run>(&*invocation)) {
    return app_client::app_run(run->links, argc > 0 ? argv[0] : "quib");
  }
  if (const auto* asked = std::get_if<cli::Call>(&*invocation)) return call(*asked);
  if (const auto* emit = std::get_if<cli::Emit>(&*invocation)) return cli::emit(*emit);
  if (const auto* listen = std::get_if<cli::Listen>(&*invocation)) return cli::listen(*listen);
  if (const auto* stream = std::get_if<cli::Stream>(&*invocation)) return cli::stream(*stream);
  if (const auto* grpc = std::get_if<cli::Grpc>(&*invocation)) return cli::grpc(*grpc);
  if (const auto* ws = std::get_if<cli::Ws>(&*invocation)) return cli::ws(*ws);
  if (const auto* help = std::get_if<cli::Help>(&*invocation)) {
    if (help->topic) return quib::help::print_topic_help(*help->topic);
    return quib::help::print_help();
  }
  std::printf("quib %s\n", std::string(app_client::kVersion).c_str());
  return cli::kExitOk;
}
