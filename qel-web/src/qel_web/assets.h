#pragma once
// The web UI files: served from the local directory "static" when a file of
// the requested name is there, else from the copies built into the program.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel_web/http/message.h"

namespace qel_web {

struct EmbeddedAsset {
  std::string_view path;  // relative to the UI root, "/" separated
  std::optional<uint64_t> last_modified;
  std::optional<uint64_t> created;
  std::array<uint8_t, 32> hash;  // SHA-256 of the content
  std::string_view content;
};

// The built-in files, sorted by path in byte order (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The built-in file of that path, or nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// Content-Type, Content-Encoding/Vary for ".gz" names and Cache-Control of a
// served file, by the name it was asked for.
std::vector<http::Header> asset_response(std::string_view name);

// The router's fallback: answers the file the target names (any method), or
// 404 "404 Not Found".
boost::asio::awaitable<http::Response> serve_asset(std::string_view target);

}  // namespace qel_web
