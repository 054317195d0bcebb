// Origins of import sources. A file's origin is its canonical path, so that the same file
// reached through a relative path, an absolute one or a link finds its remembered source again.
#include <filesystem>
#include <system_error>

#include "quib/codec/utf8.hpp"
#include "quib/import/plan.hpp"

namespace quib::import {

ImportOrigin ImportOrigin::from_path(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec) resolved = fs::path(path);
  const std::string name = resolved.filename().string();
  return {codec::lossy_utf8(resolved.string()),
          name.empty() ? codec::lossy_utf8(path) : codec::lossy_utf8(name)};
}

ImportOrigin ImportOrigin::from_url(std::string_view url) {
  return {std::string(url), std::string(url)};
}

}  // namespace quib::import
