// The start configuration as a file or the API gives it: TOML or JSON (the
// selector), parsed and converted to the configuration record.

#include "fuzz/fuzz_target.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/start_config.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  auto from_json = [](std::string_view json) -> base::Result<context::StartConfig> {
    auto tree = context::parse_json_tree(json);
    if (!tree) return std::unexpected(tree.error());
    return context::StartConfig::deserialize(*tree);
  };
  auto cfg = (sel & 1) ? from_json(text) : context::StartConfig::from_toml_str(text);
  if (cfg) (void)cfg->to_json_str();
  return 0;
}
