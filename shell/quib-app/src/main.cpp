// The `quib` program. With no arguments (or only deep links) it runs the application until
// SIGINT or SIGTERM; `quib call COMMAND [JSON]` runs one command against the running copy (or
// in-process when none runs) and prints its JSON reply.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quib/app_client/app.hpp"
#include "quib/app_client/config.hpp"

namespace {

std::string usage() {
  std::string text =
      "usage:\n"
      "  quib [LINK...]             start Quib (a second start hands its links to the running copy)\n"
      "  quib call COMMAND [JSON]   run one command (JSON parameters, default {}) and print the reply\n"
      "  quib --version             print the version\n"
      "  quib --help                print this text\n"
      "\n"
      "The data directory is $QUIB_DATA_DIR, else $XDG_DATA_HOME/<identifier>.\n"
      "\ncommands:\n";
  for (const auto& name : quib::app_client::command_names()) text += "  " + name + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Quib, the API client", "quib"};
  cli.set_help_flag();
  bool help = false;
  bool version = false;
  cli.add_flag("-h,--help", help);
  cli.add_flag("-V,--version", version);
  std::vector<std::string> links;
  cli.add_option("links", links);

  auto* call = cli.add_subcommand("call", "run one command");
  std::string command;
  std::string payload = "{}";
  call->add_option("command", command)->required();
  call->add_option("json", payload);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "%s\n\n%s", error.what(), usage().c_str());
    return 2;
  }
  if (help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (version) {
    std::printf("quib %s\n", std::string(quib::app_client::kVersion).c_str());
    return 0;
  }
  if (*call) {
    auto reply = quib::app_client::call_command(command, payload);
    if (!reply) {
      std::fprintf(stderr, "%s\n", reply.error().c_str());
      return 1;
    }
    std::printf("%s\n", reply->c_str());
    return 0;
  }
  return quib::app_client::app_run(std::move(links));
}
