/*
 * Turns a dynamic peer address into concrete peer addresses. resolve picks the source by
 * has_http_scheme: an http(s) source is fetched as one body, and any other source is queried for
 * its TXT records. It hands the texts to peer_list_entries, which splits them into lines, caps the
 * count, parses each line and keeps only non-dynamic entries. Fetch errors are passed back
 * unchanged, and an empty result becomes an InvalidData error.
 */
#include "qel_core/tunnel_core/p2p/transport/dynamic_source.h"

#include "base/log.h"
#include "qel_core/context/server_address.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

const base::log::Logger& config_log() {
  static const auto l = base::log::get("qel_core::context::config");
  return l;
}

bool has_http_scheme(const std::string& source) {
  std::string lower = source.substr(0, 8);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

base::Result<std::vector<context::PeerAddress>> peer_list_entries(
    const std::vector<std::string>& texts, const std::string& shown) {
  std::vector<std::string> lines;
  for (const auto& text : texts) {
    auto more = utils::list_lines(text);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  // The cap counts raw lines before parsing. Invalid lines inside the cap still take slots, and
  // lines beyond it are never parsed.
  if (lines.size() > utils::kMaxListEntries) {
    SPDLOG_LOGGER_WARN(config_log(),
                       "dynamic peer address {} lists {} entries; the first {} are used", shown,
                       lines.size(), utils::kMaxListEntries);
    lines.resize(utils::kMaxListEntries);
  }
  std::vector<context::PeerAddress> out;
  for (const auto& line : lines) {
    auto entry = context::PeerAddress::from_str(line);
    if (!entry) {
      SPDLOG_LOGGER_WARN(config_log(),
                         "invalid dynamic peer address entry {} from {}: {}; skipping",
                         context::server_display(line), shown, entry.error().full());
      continue;
    }
    // Nested dynamic entries are dropped, so resolving one source never leads to another fetch.
    if (entry->form == context::PeerAddress::Form::Dynamic) {
      SPDLOG_LOGGER_WARN(config_log(),
                         "dynamic peer address {} contains nested dynamic entry {}; skipping",
                         shown, context::server_display(line));
      continue;
    }
    out.push_back(std::move(*entry));
  }
  if (out.empty())
    return base::failf(base::ErrorKind::InvalidData, "no valid peer addresses resolved for {}",
                       shown);
  return out;
}

boost::asio::awaitable<base::Result<std::vector<context::PeerAddress>>> ListPeerSource::resolve(
    const context::PeerAddress& dynamic) {
  const std::string shown = context::server_display(dynamic.to_string());
  std::vector<std::string> texts;
  if (has_http_scheme(dynamic.source)) {
    auto getting = utils::http_get_server_list(dynamic.source, options_.http);
    auto body = co_await std::move(getting);
    if (!body) co_return base::fail(std::move(body.error()));
    texts.push_back(std::move(*body));
  } else {
    // A copy of the stored DNS options gets the interface index. options_ stays unchanged, and any
    // index set in options_.dns is always overridden, even by an empty one.
    utils::TxtQueryOptions dns = options_.dns;
    dns.interface_index = options_.interface_index;
    auto querying = utils::query_txt_records(dynamic.source, std::move(dns));
    auto records = co_await std::move(querying);
    if (!records) co_return base::fail(std::move(records.error()));
    // Each TXT record is one text, so its lines are pooled with the other records' lines in
    // peer_list_entries.
    texts = std::move(*records);
  }
  co_return peer_list_entries(texts, shown);
}

}  // namespace qel_core::tunnel_core::p2p::transport
