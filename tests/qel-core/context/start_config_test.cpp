// Reading, writing and checking the start configuration, driven by the small
// files under tests/data/config.
#include "qel_core/context/start_config.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace qel_core::context {
namespace {

namespace fs = std::filesystem;

// QEL_TEST_DATA_DIR is supplied by the build. The tests read from the valid, invalid and written
// subdirectories.
const fs::path kDir = fs::path(QEL_TEST_DATA_DIR) / "config";

std::string read_file(const fs::path& p) {
  // Binary mode passes the file's bytes unchanged, so the not_utf8 files reach the parsers as
  // written.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The JSON form as the subscription state file's reader takes it: the
// document's tree, then the record from that table.
base::Result<StartConfig> from_json(std::string_view text) {
  auto tree = qel_core::context::parse_json_tree(text);
  // A tree parse error is returned as it is, position included, without reaching deserialize.
  if (!tree) return std::unexpected(tree.error());
  return StartConfig::deserialize(*tree);
}

base::Result<StartConfig> read_config(const fs::path& p) {
  auto text = read_file(p);
  // The extension alone picks the reader: ".json" goes to the JSON path and every other file is
  // read as TOML.
  return p.extension() == ".json" ? from_json(text) : StartConfig::from_toml_str(text);
}

// Each valid file must read and validate. Its TOML form must read back equal and serialize to
// identical text. Its JSON form must read back equal to the original record.
TEST(StartConfigCorpus, ValidFilesRoundTrip) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kDir / "valid")) {
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    auto c = read_config(entry.path());
    ASSERT_TRUE(c) << c.error().full();
    auto v = c->validate();
    ASSERT_TRUE(v) << v.error().full();
    // The TOML comparison uses a copy with no_tun cleared. The JSON comparison below uses c
    // itself, so the JSON form must keep no_tun.
    auto expected = *c;
    expected.no_tun.reset();  // never written

    auto text = c->serialize();
    auto again = StartConfig::from_toml_str(text);
    ASSERT_TRUE(again) << again.error().full() << "\n" << text;
    EXPECT_EQ(*again, expected) << text;
    // Serializing the re-read record must reproduce the text byte for byte, so the layout is
    // stable after one pass.
    EXPECT_EQ(again->serialize(), text);

    auto json = from_json(c->to_json_str());
    ASSERT_TRUE(json) << json.error().full() << "\n" << c->to_json_str();
    EXPECT_EQ(*json, *c);
  }
  // Requiring at least 7 files keeps an empty or misplaced directory from passing with no checks.
  EXPECT_GE(files, 7);
}

struct InvalidCase {
  const char* file;
  const char* message;  // the exact text, without the position
};

TEST(StartConfigCorpus, InvalidFilesGiveTheirMessage) {
  // TOML and JSON failures share one wording, as in mtu_negative and the missing-field rows.
  // text() is compared, so the position prefix that full() adds is excluded here.
  const InvalidCase cases[] = {
      {"empty.toml", "missing field `network_code`"},
      {"capital_key.toml", "missing field `network_code`"},
      {"missing.json", "missing field `network_code`"},
      {"device_mode_caps.toml", "unknown variant `TUN`, expected one of `no`, `tun`, `tap`"},
      {"mtu_large.toml", "invalid value: integer `70000`, expected u16"},
      {"mtu_negative.toml", "invalid value: integer `-1`, expected u16"},
      {"mtu_float.toml", "invalid type: floating point `1400.0`, expected u16"},
      {"mtu_string.toml", "invalid type: string \"1400\", expected u16"},
      {"server_string.toml", "invalid type: string \"s.example:1\", expected a sequence"},
      {"server_int_entry.toml", "invalid type: integer `1`, expected a string"},
      {"server_table.toml", "invalid type: map, expected a sequence"},
      {"flag_string.toml", "invalid type: string \"true\", expected a boolean"},
      {"no_tun_string.toml", "invalid type: string \"yes\", expected a boolean"},
      {"network_code_datetime.toml", "invalid type: datetime, expected a string"},
      // Document order, not key order, decides which error is reported.
      {"first_error_wins.toml", "invalid value: integer `-5`, expected u16"},
      {"first_error_wins.json", "invalid value: integer `-5`, expected u16"},
      {"ip_network.toml", "virtual IP 10.26.0.0/24 cannot be the network or broadcast address"},
      {"ip_prefix.toml",
       "invalid virtual IP prefix '10.26.0.5/300': number too large to fit in target type"},
      {"output_no_prefix.toml", "invalid IP address syntax"},
      {"tunnel_addr_no_port.toml", "invalid socket address syntax"},
      {"input_bad.toml", "格式错误，应为 net,target_ip  例如: 192.168.0.0/24,10.26.0.2"},
      {"subnet_mapping_bad.toml",
       "subnet mapping masks must match: 10.0.0.0/24 and 192.168.1.0/16"},
      {"duplicate.toml",
       "Error while parsing key-value pair: cannot redefine existing string 'network_code'"},
      {"not_utf8.toml", "Encountered invalid utf-8 sequence"},
      {"huge_int.toml",
       "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 "
       "bits"},
      {"syntax.toml",
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are "
       "explicitly prohibited"},
      {"duplicate_ip.json", "duplicate field `ip`"},
      {"server_null.json", "invalid type: null, expected a sequence"},
      {"flag_null.json", "invalid type: null, expected a boolean"},
      {"network_code_null.json", "invalid type: null, expected a string"},
      {"mtu_huge.json", "invalid value: integer `18446744073709551615`, expected u16"},
      {"mtu_negative.json", "invalid value: integer `-1`, expected u16"},
      {"mtu_exponent.json", "invalid type: floating point `1000.0`, expected u16"},
      {"not_object.json", "invalid type: sequence, expected struct StartConfig"},
      {"not_utf8.json", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"syntax.json",
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
  };
  size_t listed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ++listed;
    auto r = read_config(kDir / "invalid" / c.file);
    // A file that reads successfully would make the message comparison meaningless, so the case
    // stops here.
    ASSERT_FALSE(r) << "read succeeded";
    EXPECT_EQ(r.error().text(), c.message) << r.error().full();
  }
  // Every file in the directory has its row.
  size_t files = 0;
  // Only counts are compared. A listed file that does not exist already fails its read above, so
  // equal counts mean no file in the directory lacks a row.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(kDir / "invalid")) ++files;
  EXPECT_EQ(files, listed);
}

TEST(StartConfigRead, PositionIsGivenAsContext) {
  auto r = read_config(kDir / "invalid" / "mtu_large.toml");
  ASSERT_FALSE(r);
  // full() puts a "line L, column C: " prefix in front of the same text that text() returns.
  EXPECT_EQ(r.error().full(), "line 2, column 7: invalid value: integer `70000`, expected u16");
}

TEST(StartConfigRead, JsonSyntaxErrorHasPositionNotInput) {
  auto r = read_config(kDir / "invalid" / "not_utf8.json");
  ASSERT_FALSE(r);
  // A JSON syntax error reports a position and the parser's message, without echoing the offending
  // bytes.
  EXPECT_EQ(
      r.error().full(),
      "line 1, column 21: syntax error while parsing value - invalid string: ill-formed UTF-8 "
      "byte");
}

TEST(StartConfigRead, EmbeddedJsonMember) {
  // deserialize works on a member of a larger tree. A repeated "ip" is refused even when its
  // second value is null, and find returns nullptr for an absent member.
  auto tree = parse_json_tree(
      R"({"revision": 3, "last_good_config": {"network_code": "n", "ip": "10.26.0.2", "ip": null}})");
  ASSERT_TRUE(tree);
  const auto* member = tree->find("last_good_config");
  ASSERT_NE(member, nullptr);
  auto r = StartConfig::deserialize(*member);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "duplicate field `ip`");
  EXPECT_EQ(tree->find("absent"), nullptr);
}

TEST(StartConfigRead, Defaults) {
  // A document holding only an empty network_code equals a default-constructed StartConfig, whose
  // device_mode is Tun.
  auto c = StartConfig::from_toml_str("network_code = \"\"\n");
  ASSERT_TRUE(c);
  StartConfig expected;
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(c->device_mode, DeviceMode::Tun);
}

TEST(StartConfigRead, FullFileValues) {
  auto c = read_config(kDir / "valid" / "full.toml");
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->config_name, "办公室 network");
  EXPECT_EQ(c->server.size(), 2u);
  EXPECT_EQ(c->server[1], "WSS://s2.example/path");  // kept as written
  EXPECT_EQ(c->device_id, "");                       // present and empty
  EXPECT_EQ(c->ip->to_string(), "10.26.0.5/24");
  EXPECT_EQ(c->password, "pa'ss\\word\"x");
  EXPECT_EQ(c->input[0].to_string(), "192.168.0.9/24,10.26.0.2");
  EXPECT_EQ(c->subnet_mapping[0].to_string(), "10.9.1.5/24,192.168.1.0/24");
  EXPECT_EQ(c->output[0].to_string(), "192.168.1.7/24");  // host bits kept
  EXPECT_EQ(c->device_mode, DeviceMode::Tap);
  // no_tun is present and false here, unlike the absent value in nulls.json.
  EXPECT_EQ(c->no_tun, false);
  // The reader accepts an mtu of 0.
  EXPECT_EQ(c->mtu, 0);
  // An IPv6 tunnel address is written back with brackets around the host.
  EXPECT_EQ(base::to_string(c->tunnel_addr[1]), "[::]:1000");
  EXPECT_TRUE(c->fec && c->rtx && c->no_nat && c->allow_mapping && c->auto_sync_subnet);
}

TEST(StartConfigRead, JsonNullsAreAbsent) {
  // JSON nulls read as absent optionals rather than as errors.
  auto c = read_config(kDir / "valid" / "nulls.json");
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_FALSE(c->ip);
  EXPECT_FALSE(c->mtu);
  EXPECT_FALSE(c->no_tun);
  EXPECT_FALSE(c->config_name);
}

TEST(StartConfigRead, DeepJsonIsRefusedNotCrashing) {
  // 100000 nested brackets make the reader refuse the input with an error that mentions nesting.
  std::string deep =
      "{\"network_code\":\"n\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = from_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("nesting"), std::string::npos);
}

// Fields are written in a fixed order and empty arrays are written out. Absent optionals such as
// ip and mtu are omitted. Reordering the writer breaks this exact comparison and FullLayout.
TEST(StartConfigWrite, MinimalLayout) {
  StartConfig c;
  c.network_code = "n";
  EXPECT_EQ(c.serialize(),
            "server = []\n"
            "peer_address = []\n"
            "turn = []\n"
            "punch_model = []\n"
            "network_code = \"n\"\n"
            "no_punch = false\n"
            "no_broadcast = false\n"
            "allow_ikev2 = false\n"
            "allow_wireguard = false\n"
            "compress = false\n"
            "rtx = false\n"
            "fec = false\n"
            "input = []\n"
            "subnet_mapping = []\n"
            "output = []\n"
            "auto_sync_subnet = false\n"
            "no_nat = false\n"
            "device_mode = \"tun\"\n"
            "port_mapping = []\n"
            "allow_mapping = false\n"
            "udp_stun = []\n"
            "tcp_stun = []\n"
            "tunnel_addr = []\n");
}

TEST(StartConfigWrite, FullLayout) {
  auto c = read_config(kDir / "valid" / "full.toml");
  ASSERT_TRUE(c);
  // The expected text lives in a separate file under "written", because the writer's layout
  // differs from the hand-written input.
  EXPECT_EQ(c->serialize(), read_file(kDir / "written" / "full.toml"));
}

TEST(StartConfigWrite, StringForms) {
  EXPECT_EQ(toml_string("plain é\tx"), "\"plain é\tx\"");
  EXPECT_EQ(toml_string("a\"b\\c"), "'a\"b\\c'");
  EXPECT_EQ(toml_string("it's \"q\""), "\"it's \\\"q\\\"\"");
  EXPECT_EQ(toml_string("l1\nl2"), "\"l1\\nl2\"");
  EXPECT_EQ(toml_string("a\x01z\x7f"), "\"a\\u0001z\\u007F\"");
  EXPECT_EQ(toml_string("bad\xff"), "\"bad\xEF\xBF\xBD\"");
  // Every sample, quotes, line separators, BOM and the highest code point among them, must read
  // back through from_toml_str exactly as it went in.
  std::vector<std::string> samples = {
      "",        "'",      "\"'\\",  "\r\n\t",
      "\\\\n",   "\'\'\'", "\"\"\"", "\u0085\u2028\ufeff\uffff\U0010ffff",
      "\x7f'\"", "\t\"\t"};
  // The length argument is needed because the const char* constructor would stop at the NUL.
  samples.push_back(std::string("a\0b", 3));
  for (const auto& s : samples) {
    auto text = "network_code = " + toml_string(s) + "\n";
    auto c = StartConfig::from_toml_str(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->network_code, s) << text;
  }
}

TEST(StartConfigWrite, ArraysAndIp) {
  auto c = StartConfig::from_toml_str(
      "network_code = \"n\"\nip = \"10.26.0.5\"\nserver = [\"a\"]\nudp_stun = [\"x\", \"y\"]\n");
  ASSERT_TRUE(c);
  auto text = c->serialize();
  // Array layout depends on the count. One element is written inline, and several go one per line
  // with four-space indent and a trailing comma. An ip given without a prefix is written with /24.
  EXPECT_TRUE(text.starts_with("server = [\"a\"]\n")) << text;
  EXPECT_NE(text.find("\nip = \"10.26.0.5/24\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nudp_stun = [\n    \"x\",\n    \"y\",\n]\n"), std::string::npos) << text;
}

struct CheckCase {
  // toml is appended after the network code, and an empty tunnel_message or message means that
  // check passes.
  const char* toml;            // appended to network_code = "n"
  const char* tunnel_message;  // "" = passes
  const char* message;         // result of validate()
};

TEST(StartConfigValidate, Table) {
  const char* removed = "configuration key 'no_tun' was removed; use device_mode = \"no|tun|tap\"";
  const char* together = "tunnel_addr and tunnel_port cannot be configured together";
  const char* family = "tunnel_addr supports at most one address per IP family";
  const char* port = "all tunnel_addr entries must use the same port";
  const char* none = "未配置服务器时必须指定虚拟 IP";
  const char* many = "配置多个服务器时必须指定虚拟 IP";
  // The table pins down an order of checks. The removed no_tun key is reported even though
  // tunnel_addr and tunnel_port are also both set. The family check wins over the port check.
  // Tunnel errors win over the rule that an ip is required without servers. Three servers need an
  // ip, while a repeated server with an ip passes.
  const CheckCase cases[] = {
      {"server = [\"s\"]", "", ""},
      {"ip = \"10.26.0.2\"", "", ""},
      {"", "", none},
      {"server = [\"a\", \"b\", \"c\"]", "", many},
      {"server = [\"a\", \"a\"]\nip = \"10.26.0.2\"", "", ""},
      {"no_tun = false\nserver = [\"s\"]", "", ""},
      {"no_tun = true\ntunnel_port = 1\ntunnel_addr = [\"0.0.0.0:1\"]", removed, removed},
      {"tunnel_addr = [\"0.0.0.0:1\"]\ntunnel_port = 1\nserver = [\"s\"]", together, together},
      {"tunnel_addr = [\"0.0.0.0:1\", \"[::]:1\"]\nserver = [\"s\"]", "", ""},
      {"tunnel_addr = [\"0.0.0.0:1\", \"[::]:2\"]\nserver = [\"s\"]", port, port},
      {"tunnel_addr = [\"0.0.0.0:1\", \"1.2.3.4:2\"]", family, family},
      {"tunnel_addr = [\"[::1]:1\", \"[::]:1\"]", family, family},
      {"tunnel_port = 0\nserver = [\"s\"]", "", ""},
  };
  for (const auto& c : cases) {
    // Each case is prefixed with a network code, and the trailing newline keeps the last key on
    // its own line.
    std::string text = std::string("network_code = \"n\"\n") + c.toml + "\n";
    SCOPED_TRACE(text);
    auto cfg = StartConfig::from_toml_str(text);
    ASSERT_TRUE(cfg) << cfg.error().full();
    auto t = cfg->validate_tunnel();
    // A passing check maps to the empty string so it compares against the table's "".
    EXPECT_EQ(t ? std::string() : t.error().full(), c.tunnel_message);
    auto v = cfg->validate();
    EXPECT_EQ(v ? std::string() : v.error().full(), c.message);
  }
}

TEST(ConfigFilePath, JoinsUnderConfigDirectory) {
  // The path is relative, joined under "qel_config".
  EXPECT_EQ(config_file_path("a.toml"), fs::path("qel_config") / "a.toml");
}

}  // namespace
}  // namespace qel_core::context

namespace qel_core::context {
namespace {

// Damaged files never crash the readers, and whatever reads also writes and
// reads back. Deterministic: a fixed seed over byte flips, cuts and inserts.
TEST(StartConfigRobustness, MutatedFilesReadOrFailCleanly) {
  // The fixed seed of 12345 makes every one of the 400 rounds per file the same on each run.
  std::mt19937 rng(12345);
  for (const char* name : {"full.toml", "full.json", "strings.toml", "nulls.json"}) {
    auto path = kDir / "valid" / name;
    const auto original = read_file(path);
    for (int round = 0; round < 400; ++round) {
      std::string text = original;
      int edits = 1 + int(rng() % 4);
      // Editing stops early if erasures empty the text, since rng() % text.size() would divide by
      // zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t pos = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            // This case sets one byte to any value, which may produce invalid UTF-8 or stray
            // control characters.
            text[pos] = char(rng() % 256);
            break;
          case 1:
            // The erase removes 1 to 8 characters, and std::string::erase stops at the end of the
            // text.
            text.erase(pos, 1 + rng() % 8);
            break;
          default:
            // The index runs 0–16 over the 17 listed characters, so the literal's terminating NUL
            // is never inserted.
            text.insert(pos, 1, "\"'[]{},=:\\\n\x80 a1-."[rng() % 17]);
        }
      }
      auto r = path.extension() == ".json" ? from_json(text) : StartConfig::from_toml_str(text);
      if (!r) {
        // A refusal must still carry a non-empty message.
        EXPECT_FALSE(r.error().text().empty());
        continue;
      }
      // Any record that reads, from TOML or JSON, must serialize to TOML that reads back equal
      // once no_tun is cleared.
      auto again = StartConfig::from_toml_str(r->serialize());
      ASSERT_TRUE(again) << again.error().full() << "\n" << r->serialize();
      auto expected = *r;
      expected.no_tun.reset();
      EXPECT_EQ(*again, expected);
    }
  }
}

}  // namespace
}  // namespace qel_core::context
