// The rule for event names: letters and digits of any script, '-', '/', ':' and '_'. "Letter" is
// Unicode's Alphabetic property and "digit" any numeric character (Nd, Nl, No), so names in every
// script pass and punctuation, spaces and symbols do not.
#include <memory>

#include "quib/codec/json.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quib/shell/app.hpp"

namespace quib::shell {
namespace {

const pcre2_code* event_name_pattern() {
  static const pcre2_code* code = [] {
    constexpr std::string_view kPattern = R"(^[\p{Alphabetic}\p{N}/:_-]+\z)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                         &offset, nullptr);
  }();
  return code;
}

}  // namespace

std::expected<void, ShellError> check_event_name(std::string_view name) {
  const pcre2_code* code = event_name_pattern();
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
      code ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr, pcre2_match_data_free);
  // Text that is not UTF-8 fails the match with an error, and so the rule.
  if (match && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match.get(), nullptr) > 0) {
    return {};
  }
  return std::unexpected(ShellError{"invalid event name " +
                                    nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                    ": only letters, digits, '-', '/', ':' and '_' are allowed"});
}

}  // namespace quib::shell
