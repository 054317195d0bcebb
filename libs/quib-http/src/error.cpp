/*
 * Turns a request error, held as a kind and a text, into words. The kind's number picks a row of
 * one table, whose prefix starts the user's message and whose name starts the debug form. Timeouts
 * store their limit as already formatted text, so the message only wraps it.
 */
#include "quib/http/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quib::http {
namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// In ErrorKind order.
constexpr std::array<KindText, 9> kKinds = {{
    {"Client", "Client error: "},
    {"TlsError", ""},
    {"NativeTlsError", "Native TLS error: "},
    {"IoError", "IO error: "},
    {"RequestError", "Request failed with "},
    {"RequestCanceledError", "Request canceled"},
    {"RequestTimeout", "Timeout of "},
    {"DecompressionError", "Decompression error: "},
    {"BodyReadError", "Failed to read response body: "},
}};

// Whole units, else the value in `unit` with the trailing zeros of its fraction dropped.
std::string scaled(std::int64_t count, std::int64_t per_unit, std::string_view unit) {
  if (count % per_unit == 0) return fmt::format("{}{}", count / per_unit, unit);
  // The remainder is padded to the unit's digits, or its leading zeros would be lost: 1,050,000 ns
  // in ms leaves 50000, padded to "050000", trimmed to "05", giving "1.05ms".
  std::string fraction = fmt::format("{:0{}}", count % per_unit, fmt::formatted_size("{}", per_unit) - 1);
  while (fraction.ends_with('0')) fraction.pop_back();
  return fmt::format("{}.{}{}", count / per_unit, fraction, unit);
}

}  // namespace

// Uses the largest unit the duration reaches: 1,500,000,000 ns is "1.5s" and 999,000,000 ns is
// "999ms".
std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  // Without this case zero would fall through to "0ns".
  if (ns == 0) return "0s";
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

Error Error::tls(tls::Error error) { return Error(ErrorKind::TlsError, error.message()); }

Error Error::timeout(std::chrono::nanoseconds limit) {
  return Error(ErrorKind::RequestTimeout, format_duration(limit));
}

std::string Error::message() const {
  const auto& kind = kKinds[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    // A cancel has no detail, so text_ is left out here and in debug.
    case ErrorKind::RequestCanceledError: return std::string(kind.prefix);
    case ErrorKind::RequestTimeout: return fmt::format("Timeout of {} reached", text_);
    default: return std::string(kind.prefix) + text_;
  }
}

std::string Error::debug() const {
  const auto& kind = kKinds[static_cast<std::size_t>(kind_)];
  if (kind_ == ErrorKind::RequestCanceledError) return std::string(kind.name);
  // The ? format quotes and escapes the text, so a line break in it shows as \n.
  return fmt::format("{}({:?})", kind.name, text_);
}

}  // namespace quib::http
