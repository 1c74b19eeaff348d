/*
 * Builds the JSON envelope every API answer uses, reads the requests that name a configuration
 * file, and checks configuration file names. `success` and `error` fill the envelope that
 * `to_json` writes out. `FileReq` takes `file_name` from a query string or a JSON object.
 * `stored_file_name` applies `is_valid_file_name` to the name as given, again after ".toml" is
 * added, and, for subscribed files, to the state file name from `subscription_state_path`.
 */
#include "qel_web/api_response.h"

#include <system_error>

namespace qel_web {
namespace {

// The configuration directory, relative to the working directory.
constexpr std::string_view kConfigDir = "qel_config";

}  // namespace

ApiResponse ApiResponse::success(nlohmann::ordered_json data) {
  return ApiResponse{0, "success", std::move(data)};
}

ApiResponse ApiResponse::error(std::string msg) { return ApiResponse{-1, std::move(msg), nullptr}; }

std::string ApiResponse::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["msg"] = msg;
  j["data"] = data;
  // The dump has no indentation and keeps non-ASCII as is; invalid UTF-8 in `msg` or `data` is
  // replaced with U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Response ApiResponse::into_response(int status) const {
  return http::Response::json(status, to_json());
}

base::Result<FileReq> FileReq::from_query(const http::QueryPairs& pairs) {
  auto v = http::single_field(pairs, "file_name");
  if (!v) return base::fail(std::move(v.error()));
  // The outer result carries a malformed query, such as a repeated key; an empty inner value means
  // the key was absent.
  if (!*v) return base::fail(base::ErrorKind::InvalidData, "missing field `file_name`");
  return FileReq{**v};
}

base::Result<FileReq> FileReq::from_json(const nlohmann::json& doc) {
  if (auto ok = http::expect_object(doc, "FileReq"); !ok) return base::fail(std::move(ok.error()));
  auto name = http::json_string_field(doc, "file_name");
  if (!name) return base::fail(std::move(name.error()));
  return FileReq{std::move(*name)};
}

base::Result<SaveConfigReq> SaveConfigReq::from_json(const nlohmann::json& doc) {
  if (auto ok = http::expect_object(doc, "SaveConfigReq"); !ok)
    return base::fail(std::move(ok.error()));
  auto name = http::json_optional_string_field(doc, "file_name");
  if (!name) return base::fail(std::move(name.error()));
  auto config = http::json_string_field(doc, "config");
  if (!config) return base::fail(std::move(config.error()));
  return SaveConfigReq{std::move(*name), std::move(*config)};
}

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  if (name.front() == '.') return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Rejects NUL, the other bytes below 0x20 and DEL; bytes of 0x80 and above pass, so UTF-8
    // names are allowed.
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool config_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable path reads as absent.
  return std::filesystem::exists(path, ec) && !ec;
}

std::optional<StoredName> stored_file_name(std::string_view name, bool subscribed) {
  if (!is_valid_file_name(name)) return std::nullopt;
  StoredName out{std::string(name)};
  const auto ext = std::filesystem::path(out.name).extension();
  if (ext.empty()) {
    out.name += ".toml";
  } else if (ext != ".toml") {
    out.toml = false;
    return out;
  }
  // Adding ".toml" can exceed the limit: a 252-byte name becomes 257 bytes.
  if (!is_valid_file_name(out.name)) return std::nullopt;
  // The state file's name adds ".json", so a 251-byte "x.toml" name fails here at 256 bytes.
  if (subscribed && !is_valid_file_name(subscription_state_path(out.name).filename().string()))
    return std::nullopt;
  return out;
}

std::filesystem::path subscription_state_path(std::string_view file_name) {
  return std::filesystem::path(kConfigDir) / ".managed" / (std::string(file_name) + ".json");
}

}  // namespace qel_web
