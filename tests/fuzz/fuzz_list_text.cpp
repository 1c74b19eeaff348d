// A fetched server or peer list as the dynamic sources read it: the body's
// lines (or, selector bit 1, each line taken as one TXT string), the peer
// entries made of them, the server entries with their schemes and host and
// port; selector bit 2 takes the text as a list URL instead, with a redirect
// and a proxy taken from the same text.

#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "base/log.h"
#include "fuzz/fuzz_target.h"
#include "qel_core/context/server_address.h"
#include "qel_core/tunnel_core/p2p/transport/dynamic_source.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/utils/http_get.h"

using namespace qel_core;

namespace {

void list_url(std::string_view text) {
  // "url\nlocation\nproxy": a list URL, a redirect off it, the proxy the
  // environment names for it.
  auto lines = utils::split_lines(text);
  auto url = utils::parse_http_url(lines.empty() ? text : lines[0]);
  if (!url) return;
  (void)url->authority();
  if (lines.size() > 1) {
    auto next = utils::resolve_redirect(*url, lines[1]);
    if (next) (void)url->same_origin(*next);
  }
  const std::string proxy = lines.size() > 2 ? std::string(lines[2]) : std::string();
  const std::string no_proxy = lines.size() > 3 ? std::string(lines[3]) : std::string();
  (void)utils::proxy_for(*url, [&](std::string_view name) -> std::optional<std::string> {
    if (name == "no_proxy") return no_proxy;
    if (name == "http_proxy" || name == "https_proxy") return proxy;
    return std::nullopt;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    return true;
  }();
  (void)quiet;
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (sel & 2) {
    list_url(text);
    return 0;
  }
  std::vector<std::string> texts;
  if (sel & 1) {
    for (auto line : utils::split_lines(text)) texts.emplace_back(line);
  } else {
    texts.emplace_back(text);
  }
  (void)tunnel_core::p2p::transport::peer_list_entries(texts, "\"lists.example\"");
  std::vector<std::string> lines;
  for (const auto& t : texts)
    for (auto& l : utils::list_lines(t)) lines.push_back(std::move(l));
  if (lines.size() > utils::kMaxListEntries) lines.resize(utils::kMaxListEntries);
  for (const auto& entry : tunnel_core::server::transport::parse_dynamic_entries(lines))
    (void)context::split_host_port(entry.address);
  return 0;
}
