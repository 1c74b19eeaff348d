#include "args.h"
#include "qel_web/api_response.h"

#include <charconv>
#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace qel2 {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  boost::system::error_code aec;
  auto ip = boost::asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  bool bracketed = text.starts_with('[');
  if (ip.is_v6() != bracketed) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(value));
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

ParsedArgs parse_args(int argc, const char* const* argv) {
  CLI::App app{"QEL Web 服务。", "qel2"};
  app.set_version_flag("-V,--version", "qel2 " + std::string(qel_web::kVersion));
  app.failure_message(CLI::FailureMessage::help);

  std::string addr_text;
  std::string conf_text;
  std::string token_text;
  std::string desktop_text;
  bool service = false;

  CLI::Validator socket_addr(
      [](std::string& s) -> std::string {
        return parse_socket_addr(s) ? std::string{} : "invalid socket address syntax: " + s;
      },
      "ADDR");
  auto* addr = app.add_option("--addr", addr_text, "本地 HTTP 服务监听地址。")
                   ->type_name("ADDR")
                   ->check(socket_addr);
  auto* conf =
      app.add_option("--conf", conf_text, "加载 QEL 配置路径，配置内容参考 Web 端的配置格式。")
          ->type_name("CONF");
  app.add_option("--token", token_text, "Web API 访问令牌；未指定时会生成随机令牌并输出到日志。")
      ->type_name("TOKEN")
      ->envname("QEL_WEB_TOKEN");
  auto* desktop = app.add_option("--desktop-config", desktop_text, "读取桌面端保存的内核设置。")
                      ->type_name("DESKTOP_CONFIG")
                      ->group("");
  app.add_flag("--service", service, "由 Windows 服务控制管理器启动。")->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    app.exit(e);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return {std::nullopt, 2};
  }

  Args args;
  if (addr->count() > 0) args.addr = parse_socket_addr(addr_text);
  if (conf->count() > 0) args.conf = std::filesystem::path(conf_text);
  // An empty token counts as none given.
  if (!token_text.empty()) args.token = token_text;
  if (desktop->count() > 0) args.desktop_config = std::filesystem::path(desktop_text);
  args.service = service;
  return {std::move(args), 0};
}

}  // namespace qel2
