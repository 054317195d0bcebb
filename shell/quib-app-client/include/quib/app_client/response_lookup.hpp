// The two facts of a stored response that reading its body needs: where the body file is and
// the content type its charset comes from. The file itself is not looked at here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quib/models/error.hpp"

namespace quib::models {
class ClientDbReader;
}

namespace quib::app_client {

struct ResponseBody {
  std::optional<std::string> body_path;
  std::string content_type;  // empty when the response has no Content-Type header
};

// The response's body path and the value of its first header named content-type (ASCII case
// ignored).
[[nodiscard]] std::expected<ResponseBody, models::ModelError> http_response_with_content_type(
    models::ClientDbReader& db, std::string_view response_id);

}  // namespace quib::app_client
