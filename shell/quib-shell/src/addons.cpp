// Add-ons and the command entry: set-up hooks run in registration order, then the application's
// own; a call "plugin:<add-on>|<command>" goes to that add-on (the embedder's, then the built-in
// areas) once the caller's grants allow it, any other to the application's invoke handler.
#include "quib/shell/app.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/codec/json.hpp"

#include "app_inner.hpp"
#include "quib/shell/permissions.hpp"

namespace quib::shell {

void App::add_addon(Addon addon) { inner_->addons.push_back(std::move(addon)); }

void App::set_setup(std::function<std::expected<void, std::string>(App&)> setup) {
  inner_->setup = std::move(setup);
}

void App::set_invoke_handler(InvokeHandler handler) { inner_->invoke_handler = std::move(handler); }

std::expected<void, std::string> App::build() {
  for (auto& addon : inner_->addons) {
    if (!addon.setup) continue;
    if (auto done = addon.setup(*this); !done) return done;
  }
  if (inner_->setup) return inner_->setup(*this);
  return {};
}

std::vector<std::string> App::addon_names() const {
  std::vector<std::string> names;
  for (const auto& addon : inner_->addons) names.push_back(addon.name);
  return names;
}

CallArgs::CallArgs(std::shared_ptr<nlohmann::json> value) : value_(std::move(value)) {
  if (!value_) value_ = std::make_shared<nlohmann::json>();
}

CallArgs::CallArgs(std::shared_ptr<const void> owner, std::string_view text, std::vector<Member> members)
    : owner_(std::move(owner)), text_(text), members_(std::move(members)) {}

std::optional<std::string_view> CallArgs::member(std::string_view key) const {
  if (value_) return std::nullopt;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

nlohmann::json& CallArgs::operator*() { return *shared(); }

const std::shared_ptr<nlohmann::json>& CallArgs::shared() {
  if (!value_) {
    // The server checked the text; a parse that fails anyway gives null, as no arguments would.
    auto parsed = nlohmann::json::parse(text_, nullptr, false);
    value_ = std::make_shared<nlohmann::json>(parsed.is_discarded() ? nlohmann::json() : std::move(parsed));
    owner_.reset();
    members_.clear();
  }
  return value_;
}

void App::invoke(Invocation invocation) const {
  constexpr std::string_view kAddonPrefix = "plugin:";
  std::string_view cmd = invocation.cmd;
  if (cmd.starts_with(kAddonPrefix)) {
    cmd.remove_prefix(kAddonPrefix.size());
    auto bar = cmd.find('|');
    if (bar != std::string_view::npos) {
      std::string_view addon_name = cmd.substr(0, bar);
      std::string_view command = cmd.substr(bar + 1);
      // The one place where the front end's grants are enforced, before any add-on code runs.
      if (auto allowed = check_addon_call(*this, invocation.window, invocation.cmd); !allowed) {
        invocation.reply(std::unexpected(nlohmann::json(allowed.error().message())
                                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        return;
      }
      const std::vector<Addon>* lists[] = {&inner_->addons, &inner_->core_addons};
      for (const auto* addons : lists) {
        for (const auto& addon : *addons) {
          if (addon.name != addon_name) continue;
          if (auto found = addon.commands.find(command); found != addon.commands.end()) {
            invocation.reply(found->second(invocation.window, *invocation.args));
            return;
          }
          if (auto found = addon.async_commands.find(command); found != addon.async_commands.end()) {
            found->second(invocation.window, invocation.args.shared(), std::move(invocation.reply));
            return;
          }
        }
      }
    }
  } else if (inner_->invoke_handler && inner_->invoke_handler(invocation)) {
    return;
  }
  invocation.reply(std::unexpected(json_text("command " + invocation.cmd + " not found")));
}

}  // namespace quib::shell
