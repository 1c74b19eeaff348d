/*
 * Builds the qel2 command line with CLI11 and turns the parsed strings into Args. Options bind to
 * local strings; after a successful parse, each option counted as given is converted, so an absent
 * option leaves its field empty. Help, version and parse errors end inside the parser, which
 * prints its own output, and come back as an exit code with no arguments.
 */
#include "args.h"
#include "base/socket_addr.h"
#include "main_web.h"
#include "qel_web/api_response.h"

#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace qel2 {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  auto addr = base::parse_socket_addr(text);
  // Text the base parser rejects gives nothing; a valid address is converted to a TCP endpoint.
  if (!addr) return std::nullopt;
  return base::to_tcp(*addr);
}

boost::asio::ip::tcp::endpoint default_listen_addr() {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), kDefaultPort};
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

ParsedArgs parse_args(int argc, const char* const* argv) {
  CLI::App app{"QEL Web 服务。", "qel2"};
  app.set_version_flag("-V,--version", "qel2 " + std::string(qel_web::kVersion));
  // On a parse error CLI11 prints the full help, not only the error line.
  app.failure_message(CLI::FailureMessage::help);

  std::string addr_text;
  std::string conf_text;
  std::string token_text;
  std::string desktop_text;
  bool service = false;

  CLI::Validator socket_addr(
      [](std::string& s) -> std::string {
        return parse_socket_addr(s) ? std::string{}
                                    : std::string(base::kInvalidSocketAddrSyntax) + ": " + s;
      },
      // No description: CLI11 would append it to the placeholder (ADDR:ADDR).
      "", "ADDR");
  auto* addr = app.add_option("--addr", addr_text,
                              fmt::format("本地 HTTP 服务监听地址，默认 {}。",
                                          format_endpoint(default_listen_addr())))
                   ->type_name("ADDR")
                   ->check(socket_addr);
  auto* conf = app.add_option("--conf", conf_text,
                              "启动时加载并运行的 QEL 配置文件（TOML，键见 README 的配置参考）。")
                   ->type_name("CONF");
  app.add_option(
         "--token", token_text,
         "Web API 访问令牌；未指定时每次启动生成随机令牌，只打印到控制台（日志文件中隐藏）。")
      ->type_name("TOKEN")
      ->envname("QEL_WEB_TOKEN");
  auto* desktop = app.add_option("--desktop-config", desktop_text, "读取桌面端保存的内核设置。")
                      ->type_name("DESKTOP_CONFIG")
                      ->group("");
  app.add_flag("--service", service,
               "作为系统服务运行（systemd Type=notify）：就绪和停止时通知 $NOTIFY_SOCKET，"
               "SIGTERM/SIGINT 停止。");

  // Help and version requests arrive as exceptions; app.exit prints their text, and the run ends
  // with 0.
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
  // count() tells a given option from an absent one; the conversion cannot fail here, since the
  // validator already accepted the text.
  if (addr->count() > 0) args.addr = parse_socket_addr(addr_text);
  if (conf->count() > 0) args.conf = std::filesystem::path(conf_text);
  // An empty token counts as none given.
  if (!token_text.empty()) args.token = token_text;
  if (desktop->count() > 0) args.desktop_config = std::filesystem::path(desktop_text);
  args.service = service;
  return {std::move(args), 0};
}

}  // namespace qel2
