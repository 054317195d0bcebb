/*
 * Assembles the application's context from product constants and build-time macros: the
 * configuration, the version as three numbers, and the permission authority shared by whoever
 * holds the context. generated_context does the work and returns a failure as text, while
 * create_context runs it on a thread with an 8 MiB stack and aborts the process when it fails. The
 * update endpoint is stored with its placeholders still in it, and update_url fills them in for
 * one target. The installer kind is told apart by the path of the running executable alone.
 */
#include "quib/app_client/config.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "quib/codec/json.hpp"

#include "quib/http/text.hpp"
#include "quib/permissions/authority.hpp"
#include "quib/permissions/catalogue.hpp"
#include "quib/shell/paths.hpp"

namespace quib::app_client {
namespace {

// Takes the whole text or nothing: "0" and "10" pass, while "", "01", "+1" and "1a" give none, as
// does a value too large for 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder is
  // not expanded again and the loop ends. `from` must not be empty, since an empty text is found
  // at every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  // The build part is cut off before the pre-release part because it may hold a dash itself:
  // "1.2.3+a-b" has the build "a-b" and no pre-release. Cutting both off first also keeps their
  // dots out of the split below, as in "1.2.3-rc.1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return std::unexpected("invalid version: " + std::string(text));
    }
    // For the third part `dot` is npos, so substr takes all that is left.
    auto value = number(core.substr(0, dot));
    if (!value) return std::unexpected("invalid version: " + std::string(text));
    *parts[i] = *value;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

// Compares only the first 16 characters, lowercased, so "C:\Program Files (x86)\Quib" counts as
// "nsis-machine" too. A path shorter than that cannot match and is answered before the cut.
std::string install_kind_for(std::string_view executable_path) {
  constexpr std::string_view kMachine = "c:\\program files";
  if (executable_path.size() < kMachine.size()) return "nsis";
  const std::string head = http::text::lower(executable_path.substr(0, kMachine.size()));
  return head == kMachine ? "nsis-machine" : "nsis";
}

// An executable path that cannot be found gives the same answer as one outside the machine-wide
// directory.
std::string install_kind() {
  auto path = shell::executable_path();
  return path ? install_kind_for(path->string()) : "nsis";
}

std::string_view app_identifier() { return QUIB_APP_IDENTIFIER; }

std::expected<AppContext, std::string> generated_context() {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = QUIB_APP_IDENTIFIER;
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../../dist/apps/quib-client";
  config.asset_scope_allow = {"$APPDATA/responses/*", "$RESOURCE/static/*"};
  config.icons = {"icons/release/32x32.png", "icons/release/128x128.png",
                  "icons/release/128x128@2x.png", "icons/release/icon.icns",
                  "icons/release/icon.ico"};
  config.licence = "MIT";
  config.deep_link_schemes = {"quib"};
  config.update_endpoint =
      std::string("https://") + QUIB_UPDATE_HOST + "/check/{{target}}/{{arch}}/{{current_version}}";
  config.updater_pubkey = QUIB_UPDATER_PUBKEY;
  config.notifications_url = std::string("https://") + QUIB_NOTIFICATION_HOST;
  config.feedback_page_url = std::string("https://") + QUIB_WEB_HOST + "/feedback";
  // Built from the fields set above, so it has to come after them; the add-ons then read the same
  // schemes, endpoint and key as the configuration holds.
  config.addon_settings_json =
      nlohmann::json{{"deep-link", {{"desktop", {{"schemes", config.deep_link_schemes}}}}},
                     {"updater",
                      {{"endpoints", {config.update_endpoint}}, {"pubkey", config.updater_pubkey}}}}
          .dump();

  // The configuration keeps the version as text and the package gets it parsed, so a malformed
  // version constant fails here, before the permissions are resolved.
  auto version = parse_semver(config.version);
  if (!version) return std::unexpected(version.error());
  context.package = {config.product_name, *version, QUIB_AUTHORS, "", "quib-app-client"};

  auto model = permissions::resolved_model();
  if (!model) return std::unexpected(model.error().message());
  // Held through a shared pointer to const: copies of the context refer to one authority, which
  // none of them can change through it.
  context.permissions = std::make_shared<const permissions::Authority>(permissions::catalogue(), std::move(*model));
  return context;
}

AppContext create_context() {
  struct Slot {
    // Starts out as an error, so the slot has a definite state until the thread overwrites it.
    std::expected<AppContext, std::string> result = std::unexpected(std::string());
  } slot;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The stack size is the reason for using pthreads directly: std::thread has no way to set it.
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        // The lambda captures nothing, as pthread_create takes a plain function pointer; the slot
        // reaches it through the argument instead.
        static_cast<Slot*>(arg)->result = generated_context();
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  // The slot lives on this function's stack, so the thread must have ended before the result is
  // read or the function returns. The join also makes the thread's write visible here.
  pthread_join(thread, nullptr);
  if (!slot.result) {
    std::fprintf(stderr, "failed to create the application context: %s\n", slot.result.error().c_str());
    std::abort();
  }
  return std::move(*slot.result);
}

}  // namespace quib::app_client
