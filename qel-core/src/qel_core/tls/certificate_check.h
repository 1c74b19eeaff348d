#pragma once
// The server-certificate decision of a TLS client configuration, for a
// transport whose TLS runs in another library (QUIC over GnuTLS): the same
// check the OpenSSL handshake makes for TLS over TCP and WebSocket, from the
// same trust source. Insecure accepts everything; pinned compares the
// end-entity digest (logging a mismatch); standard validates the chain to
// the configuration's roots and matches the name or address.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "qel_core/tls/client_config.h"
#include "qel_core/tls/server_name.h"

namespace qel_core::tls {

// `chain`: DER, end-entity first, as presented.
base::Result<void> check_server_chain(const TlsClientConfig& config,
                                      std::span<const std::vector<uint8_t>> chain,
                                      const TlsServerName& name);

}  // namespace qel_core::tls
