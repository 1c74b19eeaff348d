#pragma once
// The JSON envelope of every management API answer, and the request records
// that name a configuration file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "qel_core/protocol/control_request.h"
#include "qel_web/http/extract.h"
#include "qel_web/http/message.h"

namespace qel_web {

// The program version, the one every registration announces too.
inline constexpr std::string_view kVersion = qel_core::protocol::kClientVersion;

// {"code":..,"msg":..,"data":..}: always the three keys, in this order.
struct ApiResponse {
  int32_t code = 0;
  std::string msg;
  nlohmann::ordered_json data;  // null when there is no payload

  static ApiResponse success(nlohmann::ordered_json data = nullptr);
  static ApiResponse error(std::string msg);

  std::string to_json() const;
  // Status 200 unless given, content type application/json.
  http::Response into_response(int status = 200) const;
};

// The request naming one configuration file.
struct FileReq {
  std::string file_name;

  static base::Result<FileReq> from_query(const http::QueryPairs& pairs);
  static base::Result<FileReq> from_json(const nlohmann::json& doc);
};

// The body of a configuration save.
struct SaveConfigReq {
  std::optional<std::string> file_name;  // absent, null or empty: the server picks one
  std::string config;

  static base::Result<SaveConfigReq> from_json(const nlohmann::json& doc);
};

// The one rule for names of configuration files: not empty, no "..", no "/"
// and no "\"; besides, no leading ".", no NUL or other control character and
// at most 255 bytes, so a name can never reach outside the configuration
// directory or hide there.
bool is_valid_file_name(std::string_view name);

// True when anything exists at the path; false on any error.
bool config_file_exists(const std::filesystem::path& path);

// The name rule applied to a name as a save stores it: ".toml" appended to a
// name without extension, and, for a configuration that follows a
// subscription, its state file's name within the 255-byte limit too. None
// when the name is refused ("Invalid file name") or names another extension
// ("Config file name must end with .toml" is the caller's).
struct StoredName {
  std::string name;
  bool toml = true;  // false: the name has an extension other than ".toml"
};
std::optional<StoredName> stored_file_name(std::string_view name, bool subscribed);

// qel_config/.managed/<file_name>.json; no check, no file access.
std::filesystem::path subscription_state_path(std::string_view file_name);

}  // namespace qel_web
