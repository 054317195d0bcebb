// Sending the user's feedback about a feature to the maker. Best effort: every failure ends in
// a log line (target "quib_app_client::feedback"), never in an error for the caller.
#pragma once

#include <string>
#include <string_view>

#include "quib/api/api.hpp"

namespace quib::api {

struct FeedbackRequest {
  std::string feature;
  std::string text;
};

// The JSON body: {"feature","text","appVersion","os"} in this order, compact.
std::string feedback_payload(const FeedbackRequest& request, std::string_view app_version);

// POSTs the payload to `{api_base}/app-feedback`.
void send_feedback(const FeedbackRequest& request, std::string_view app_version,
                   std::string_view api_base = kDefaultApiBaseUrl);

}  // namespace quib::api
