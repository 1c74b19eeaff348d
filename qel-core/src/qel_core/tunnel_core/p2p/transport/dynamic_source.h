#pragma once
// The dynamic peer source that reads published lists: an http(s) URL whose
// body holds one peer address a line, or a domain whose TXT strings do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_core/tunnel_core/p2p/transport/task.h"
#include "qel_core/utils/dns_query.h"
#include "qel_core/utils/http_get.h"

namespace qel_core::tunnel_core::p2p::transport {

struct ListSourceOptions {
  std::optional<uint32_t> interface_index;  // the DNS socket leaves through it
  utils::HttpTimings http;
  // Resolvers, waits and ids of the TXT queries (the interface is set above).
  utils::TxtQueryOptions dns;
};

// Every line of the fetched texts (trimmed, blank ones dropped, at most 64)
// parsed as a peer address; bad lines and nested dynamic entries are skipped
// with a warning. Nothing usable: "no valid peer addresses resolved for {}".
class ListPeerSource final : public DynamicPeerSource {
 public:
  explicit ListPeerSource(ListSourceOptions options = {}) : options_(std::move(options)) {}
  boost::asio::awaitable<base::Result<std::vector<context::PeerAddress>>> resolve(
      const context::PeerAddress& dynamic) override;

 private:
  ListSourceOptions options_;
};

// The entries of fetched texts for `dynamic` (shown as `shown`), as above.
base::Result<std::vector<context::PeerAddress>> peer_list_entries(
    const std::vector<std::string>& texts, const std::string& shown);

}  // namespace qel_core::tunnel_core::p2p::transport
