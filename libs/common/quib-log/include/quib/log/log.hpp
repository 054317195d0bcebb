// Loggers by target. Every library logs under targets of its own ("quib_models::queries::
// environments"), which the application's filter gives levels by prefix; the logger of a target
// is the default logger cloned at the target's first use, so the application sets its outputs up
// before anything logs.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

// fmt's formatting engine (its writers of every argument type, Dragonbox and Dragon4 for floats
// among them) is a template that every source which logs would compile again; fmt 9's library
// exports its instance for `char`, which these sources link instead. It was about a tenth of a
// library's compile time.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace quib::log {

// The logger of `target`, made at its first use and shared by every caller naming it. Safe from
// any thread.
[[nodiscard]] const std::shared_ptr<spdlog::logger>& logger(std::string_view target);

}  // namespace quib::log
