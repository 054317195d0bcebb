// The routing table, derived from the two request variants: a body whose pointer is an
// alternative of one of them goes there; other tags go by their ending.
#include "quib/plugin_host/route.hpp"

#include <type_traits>

namespace quib::plugin_events {
namespace {

template <class T, class Variant>
struct IsAlternative;
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::disjunction<std::is_same<T, A>...> {};

}  // namespace

RoutedRequest route_request(const p::InternalEventPayload& payload) {
  return std::visit(
      [](const auto& variant) -> RoutedRequest {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (requires { variant.value; }) {
          using Body = std::decay_t<decltype(variant.value)>;
          if constexpr (IsAlternative<const Body*, SharedRequest>::value) {
            return SharedRequest(&variant.value);
          } else if constexpr (IsAlternative<const Body*, HostRequest>::value) {
            return HostRequest(&variant.value);
          }
        }
        constexpr std::string_view tag = V::tag_name;
        if constexpr (tag.ends_with("_request")) {
          return HostRequest(UnsupportedRequest{std::string(tag)});
        } else {
          return Ignored{};
        }
      },
      static_cast<const p::InternalEventPayloadVariant&>(payload));
}

}  // namespace quib::plugin_events
