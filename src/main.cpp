// qel2: the management service of the virtual network client.

#include <cstdio>

#include "args.h"
#include "logging_setup.h"
#include "main_web.h"
#include "platform/fd_limit.h"
#include "runtime.h"
#include "web_service.h"

int main(int argc, char** argv) {
  // Connections, instances and their sockets all take descriptors; the
  // server caps its connections below this limit (see main_web.cpp).
  (void)platform::raise_open_file_limit();
  auto parsed = qel2::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_code;
  const auto& args = *parsed.args;
  if (args.service) return qel2::run_service(args);

  auto result = qel2::block_on([args] { return qel2::run(args, std::nullopt); });
  qel2::shutdown_logging();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().full().c_str());
    return 1;
  }
  return 0;
}
