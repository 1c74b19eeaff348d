// The qel2 program end to end: started in a temporary directory, talked to
// over HTTP on loopback, stopped by signals.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>

#include "qel-web/http_client.h"
#include "qel2/qel2_process.h"

namespace qel2_test {
namespace {

using namespace qel2_test;
using test_http::request;

// The exact body that any API request without a valid bearer token gets back. It is compared byte
// for byte, so qel2's rejection text and its field order must match it exactly.
constexpr const char* kRejection = R"({"code":-1,"msg":"访问令牌无效或已过期","data":null})";
// The body of a successful /api/version. It is 42 bytes long: braces, keys, punctuation and the
// quoted version counted one by one give 42. The HEAD check below expects that same number as
// content-length.
constexpr const char* kVersionBody = R"({"code":0,"msg":"success","data":"2.0.11"})";

// Builds the extra header list for request(): a single Authorization header carrying `token` after
// "Bearer ".
std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Starts qel2 on a port the kernel chooses and walks its API, status codes, static assets and
// path-escape attempts. It then stops qel2 with SIGINT and reads the log files it left behind.
TEST(Qel2, ServesTheApiAndTheFilesAndKeepsTheTokenOutOfTheLogFile) {
  TempDir dir;
  // Port 0 lets the kernel pick the port. The chosen port can only be learned from the console's
  // listening line, which wait_listening parses.
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:0"});
  auto port = p.wait_listening();
  ASSERT_TRUE(port) << p.out() << p.err();
  auto token = p.console_token();
  // With no token supplied, qel2 makes one, and it must be exactly 48 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  // Port 0 in the access line, the chosen port in the listening line.
  EXPECT_NE(p.out().find("Web access URL: http://127.0.0.1:0/?token=" + token), std::string::npos);

  // A request with no Authorization header is refused with 401 and the kRejection body.
  auto unauth = request(*port, "GET", "/api/version");
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  EXPECT_EQ(unauth->body, kRejection);

  auto ok = request(*port, "GET", "/api/version", bearer(token));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, kVersionBody);

  // A known path asked with a method it does not take answers 405, not 404.
  auto put = request(*port, "PUT", "/api/version", bearer(token));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);

  // HEAD gives the length of the GET body (42 for kVersionBody) without sending the body.
  auto head = request(*port, "HEAD", "/api/version", bearer(token));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header_or("content-length"), "42");

  // A preflight OPTIONS succeeds without a token and carries the open CORS header.
  auto options = request(*port, "OPTIONS", "/api/start");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header_or("access-control-allow-origin"), "*");

  // An unknown API path without a token answers 404 with a plain-text body, not the 401 rejection.
  auto unknown = request(*port, "GET", "/api/unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 Not Found");

  // The root page needs no token. It is marked no-cache, so a browser asks again on each load.
  auto page = request(*port, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header_or("content-type"), "text/html");
  EXPECT_EQ(page->header_or("cache-control"), "no-cache");
  EXPECT_NE(page->body.find("QEL Dashboard"), std::string::npos);

  // Hashed asset names get a cache lifetime of 31536000 seconds (365 days) and are marked
  // immutable.
  auto js = request(*port, "GET", "/assets/index-kNrnhhWo.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->header_or("content-type"), "text/javascript");
  EXPECT_EQ(js->header_or("cache-control"), "public, max-age=31536000, immutable");

  auto icon = request(*port, "GET", "/assets/qel-icon-CtSHy0mt.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->header_or("content-type"), "image/png");

  // Each form of escape must answer 404: dot segments, percent-encoded slashes, backslashes, a
  // drive letter and a leading backslash.
  for (const char* t : {"/assets/../index.html", "/..%2f..%2fetc/passwd", "/../../etc/passwd",
                        "/..\\..\\etc\\passwd", "/C:/x", "/\\x"}) {
    auto r = request(*port, "GET", t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->status, 404) << t;
  }

  // A token in the query string does not block the page. The log check further down expects it
  // written there as ***.
  auto with_query_token = request(*port, "GET", "/?token=" + token);
  ASSERT_TRUE(with_query_token);
  EXPECT_EQ(with_query_token->status, 200);

  // SIGINT is a clean stop: exit code 0 and nothing written to stderr.
  auto exit = p.signal_and_wait(SIGINT);
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.err, "");

  // The log lands under logs/ of the working directory, which the child entered with chdir before
  // exec.
  auto log = read_file(dir.path() / "logs" / "qel2-web.log");
  EXPECT_NE(log.find("version: 2.0.11"), std::string::npos) << log;
  EXPECT_NE(log.find("Request: GET /api/version | Status: 200 OK | Took: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Request: GET /api/version | Status: 401 Unauthorized | Took: "),
            std::string::npos);
  // The query token is masked in the access line, so the raw token never reaches the file.
  EXPECT_NE(log.find("Request: GET /?token=*** | Status: 200 OK"), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP API Listening on http://127.0.0.1:" + std::to_string(*port)),
            std::string::npos);
  // The token must not appear anywhere in the log file, not even inside a URL.
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  // Lines carry the source file and line, the level and the module path.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[main_web\.cpp:\d+\] INFO qel2_web:version: 2\.0\.11)")))
      << log;
  // The version line goes to the console as well as to the file.
  EXPECT_NE(exit.out.find("version: 2.0.11"), std::string::npos);

  // A default logging.yaml is written at start. It begins with a newline and sets a 30-second
  // refresh, a 10 mb roll limit and numbered archives.
  auto yaml = read_file(dir.path() / "logs" / "logging.yaml");
  EXPECT_EQ(yaml.substr(0, 1), "\n");
  EXPECT_NE(yaml.find("refresh_rate: 30 seconds"), std::string::npos);
  EXPECT_NE(yaml.find("limit: 10 mb"), std::string::npos);
  EXPECT_NE(yaml.find("pattern: logs/qel2-web.{}.log"), std::string::npos);
  // qel_config is created even though no configuration was given.
  EXPECT_TRUE(fs::is_directory(dir.path() / "qel_config"));
}

// SIGTERM, like SIGINT, must end the process with code 0.
TEST(Qel2, SigtermEndsWithZero) {
  TempDir dir;
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:0"});
  ASSERT_TRUE(p.wait_listening()) << p.err();
  // The second wait_listening returns at once, because the line is already in the output. The idle
  // connection stays open across the signal, and the exit must not wait for it.
  test_http::Conn idle(*p.wait_listening());  // an open connection does not hold the exit
  auto exit = p.signal_and_wait(SIGTERM);
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// A token the user supplied (option, environment, desktop settings) is
// masked on the console as in the log file: the console is often a journal.
// A generated one is shown on the console, the only place it can be read.
TEST(Qel2, TokenFromOptionEnvironmentOrSettingsIsNeverPrintedInClear) {
  // One way of supplying a token, or none, and what the console and log must then show.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string desktop_token;  // a desktop settings file with this token
    // When this is empty, the test reads the generated token from the console instead.
    std::string supplied;       // empty: a token is generated
  };
  const Case cases[] = {
      {"option", {"--token", "tok-short"}, {}, "", "tok-short"},
      {"environment", {}, {{"QEL_WEB_TOKEN", "from-env-token"}}, "", "from-env-token"},
      {"option over environment",
       {"--token", "from-option"},
       {{"QEL_WEB_TOKEN", "from-env-token"}},
       "",
       "from-option"},
      {"desktop settings", {}, {}, "desktop-token-0123", "desktop-token-0123"},
      {"neither", {}, {}, "", ""},
      // An empty token counts as none: a new one is made.
      {"empty option", {"--token", ""}, {}, "", ""},
      {"empty environment", {}, {{"QEL_WEB_TOKEN", ""}}, "", ""},
  };
  // Each case runs its own qel2 in a fresh directory. SCOPED_TRACE names the case in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto args = c.args;
    auto work = dir.path();
    std::string url_host = "127.0.0.1:0";
    // With desktop settings, the port comes from kernel.toml, so one is picked up front and
    // expected in the access URL. The logs are then read from the settings' directory, `work`.
    if (!c.desktop_token.empty()) {
      auto port = free_port();
      url_host = "127.0.0.1:" + std::to_string(port);
      work = dir.path() / "desktop";
      write_file(work / "kernel.toml",
                 "port = " + std::to_string(port) + "\ntoken = \"" + c.desktop_token + "\"\n");
      args.insert(args.end(), {"--desktop-config", (work / "kernel.toml").string()});
    } else {
      // Without desktop settings, --addr with port 0 is used, and the access URL then shows port
      // 0.
      args.insert(args.end(), {"--addr", "127.0.0.1:0"});
    }
    // Qel2 drops any QEL_WEB_TOKEN the test itself inherited, so only a case's own env entry can
    // supply one.
    Qel2 p(dir.path(), args, c.env);
    auto port = p.wait_listening();
    ASSERT_TRUE(port) << p.err();
    auto console = p.out();
    std::string token = c.supplied;
    // The generated token must be shown in clear, both on its own line and in the access URL,
    // since the console is the only place to read it.
    if (token.empty()) {
      token = p.console_token();
      EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << console;
      EXPECT_NE(console.find("Web access URL: http://" + url_host + "/?token=" + token),
                std::string::npos)
          << console;
      // An empty bearer value must not match anything, even though a token exists.
      auto empty = request(*port, "GET", "/api/version", {{"Authorization", "Bearer "}});
      ASSERT_TRUE(empty);
      EXPECT_EQ(empty->status, 401);
    } else {
      // A supplied token never appears on the console. The token line and the URL both show *** in
      // its place.
      EXPECT_EQ(console.find(token), std::string::npos) << console;
      EXPECT_NE(console.find("Web access token: ***\n"), std::string::npos) << console;
      EXPECT_NE(console.find("Web access URL: http://" + url_host + "/?token=***\n"),
                std::string::npos)
          << console;
    }
    // Whichever way the token came, it must open the API.
    auto r = request(*port, "GET", "/api/version", bearer(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << token;
    auto exit = p.signal_and_wait(SIGINT);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.err.find(token), std::string::npos) << exit.err;
    // `work` is the desktop directory when settings are used, because qel2 writes its logs there.
    auto log = read_file(work / "logs" / "qel2-web.log");
    EXPECT_NE(log.find("Web access token: ***\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
}

// Files under static/ in the working directory replace or add to the built-in ones. Escape
// attempts must still miss.
TEST(Qel2, LocalFilesOverrideTheBuiltInOnes) {
  TempDir dir;
  write_file(dir.path() / "static" / "index.html", "<p>local page</p>");
  // A .gz file is served with the content type of its name without .gz, plus content-encoding gzip
  // and Vary.
  write_file(dir.path() / "static" / "app.js.gz", "not really gzip");
  // A directory standing at an asset's name does not override it, so the built-in stylesheet is
  // served instead.
  fs::create_directories(dir.path() / "static" / "assets" / "index-Cgs9Rwnv.css");  // a directory
  // secret.txt sits beside static/, where only an escaping path could reach it.
  write_file(dir.path() / "secret.txt", "outside");
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:0"});
  auto port = p.wait_listening();
  ASSERT_TRUE(port);

  auto page = request(*port, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>local page</p>");
  EXPECT_EQ(page->header_or("cache-control"), "no-cache");

  auto gz = request(*port, "GET", "/app.js.gz");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->status, 200);
  EXPECT_EQ(gz->header_or("content-type"), "text/javascript");
  EXPECT_EQ(gz->header_or("content-encoding"), "gzip");
  EXPECT_EQ(gz->header_or("vary"), "Accept-Encoding");

  auto css = request(*port, "GET", "/assets/index-Cgs9Rwnv.css");
  ASSERT_TRUE(css) << p.out() << p.err();
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->header_or("content-type"), "text/css");
  EXPECT_NE(css->body.find("--accent"), std::string::npos);  // the built-in sheet

  for (const char* t : {"/../secret.txt", "/..\\secret.txt", "/assets/../../secret.txt"}) {
    auto r = request(*port, "GET", t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << t;
  }

  // Changes in the directory count from the next request on.
  write_file(dir.path() / "static" / "index.html", "<p>changed</p>");
  // The edited file is read fresh on the next request, so local files are not cached. A POST to a
  // file path still returns the file.
  auto again = request(*port, "POST", "/index.html");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "<p>changed</p>");
  EXPECT_EQ(p.signal_and_wait(SIGINT).code, 0);
}

// Rejected addresses: no port, a host name, IPv6 forms, port 99999 (over 65535), an empty port, an
// octet over 255 and bracketed IPv4.
TEST(Qel2, CommandLineErrorsEndWithCode2) {
  const char* bad_addrs[] = {"127.0.0.1",     "localhost:80", "::1:80",       "[::1]",
                             "1.2.3.4:99999", "1.2.3.4:",     "999.1.1.1:80", "[127.0.0.1]:80"};
  for (const char* a : bad_addrs) {
    TempDir dir;
    auto exit = run_to_exit(dir.path(), {"--addr", a});
    EXPECT_EQ(exit.code, 2) << a;
    EXPECT_NE(exit.err.find("--addr"), std::string::npos) << a << ": " << exit.err;
    EXPECT_EQ(exit.out, "") << a;
    // Bad arguments are caught before anything is written, so no logs directory appears.
    EXPECT_FALSE(fs::exists(dir.path() / "logs")) << a;
  }
  TempDir dir;
  // An unknown option, a stray positional argument and --addr with no value all end with code 2.
  EXPECT_EQ(run_to_exit(dir.path(), {"--nope"}).code, 2);
  EXPECT_EQ(run_to_exit(dir.path(), {"positional"}).code, 2);
  EXPECT_EQ(run_to_exit(dir.path(), {"--addr"}).code, 2);
}

TEST(Qel2, HelpAndVersion) {
  TempDir dir;
  auto v = run_to_exit(dir.path(), {"--version"});
  EXPECT_EQ(v.code, 0);
  // --version prints only the name and version on stdout. -V below must print the same.
  EXPECT_EQ(v.out, "qel2 2.0.11\n");
  auto v2 = run_to_exit(dir.path(), {"-V"});
  EXPECT_EQ(v2.out, "qel2 2.0.11\n");
  auto h = run_to_exit(dir.path(), {"--help"});
  EXPECT_EQ(h.code, 0);
  for (const char* shown : {"--addr", "ADDR", "--conf", "--token", "QEL_WEB_TOKEN",
                            "本地 HTTP 服务监听地址", "QEL Web 服务。"})
    EXPECT_NE(h.out.find(shown), std::string::npos) << shown << "\n" << h.out;
  // --addr's line: one placeholder (a validator's description would be
  // appended to it as ADDR:ADDR) and the address used without the option.
  const auto at = h.out.find("--addr");
  ASSERT_NE(at, std::string::npos) << h.out;
  // `addr_line` runs from "--addr" up to the end of its line of help text.
  const std::string addr_line = h.out.substr(at, h.out.find('\n', at) - at);
  EXPECT_TRUE(addr_line.starts_with("--addr ADDR ")) << addr_line;
  EXPECT_EQ(addr_line.find("ADDR:"), std::string::npos) << addr_line;
  EXPECT_NE(addr_line.find("默认 127.0.0.1:19099"), std::string::npos) << addr_line;
  // --desktop-config is accepted (see the tests below) but kept out of the help.
  EXPECT_EQ(h.out.find("--desktop-config"), std::string::npos);
  // Linux has no Windows service manager: --service is how systemd runs it.
  EXPECT_NE(h.out.find("--service"), std::string::npos) << h.out;
  // The --service text must name $NOTIFY_SOCKET, the variable it reports readiness through.
  EXPECT_NE(h.out.find("$NOTIFY_SOCKET"), std::string::npos) << h.out;
}

// The test server is started by hand in the README's walk-through.
TEST(Qel2, TestServerHelpAndTakenPort) {
  TempDir dir;
  // The test server is started by the same Qel2 spawner, with the same directory and output
  // capture.
  auto help = run_program_to_exit(QEL_TEST_SERVER_BINARY, dir.path(), {"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("usage: qel-test-server"), std::string::npos) << help.out;
  // The ready line as the server prints it, every field named.
  EXPECT_NE(help.out.find("\"ready tls=PORT wss=PORT quic=PORT fingerprint=HEX gateway=IP\""),
            std::string::npos)
      << help.out;
  EXPECT_EQ(run_program_to_exit(QEL_TEST_SERVER_BINARY, dir.path(), {"--nope"}).code, 2);

  // `holder` keeps a loopback port busy, so the test server's attempt to take it for TLS fails
  // with code 1.
  Qel2 holder(dir.path(), {"--addr", "127.0.0.1:0"});
  auto port = holder.wait_listening();
  ASSERT_TRUE(port);
  auto taken = run_program_to_exit(QEL_TEST_SERVER_BINARY, dir.path(),
                                   {"--tls", std::to_string(*port), "--no-wss"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1 (tls port " + std::to_string(*port)),
            std::string::npos)
      << taken.err;
  EXPECT_EQ(holder.signal_and_wait(SIGINT).code, 0);
}

// Each bad kernel.toml must end with code 1, a single line on stderr starting with err_start, and
// nothing on stdout.
TEST(Qel2, BadDesktopSettingsEndWithCode1AndTheirMessage) {
  struct Case {
    const char* what;
    std::string toml;
    std::string err_start;
  };
  // `tok` is exactly 16 characters, the shortest accepted, so a case that adds it fails only on
  // the point it tests.
  const std::string tok = "token = \"0123456789abcdef\"\n";
  const Case cases[] = {
      {"not TOML", "port = \n", "解析桌面端内核设置失败: "},
      {"duplicate key", "port = 1\nport = 2\n" + tok, "解析桌面端内核设置失败: "},
      {"port too large", "port = 70000\n" + tok, "解析桌面端内核设置失败: "},
      {"negative port", "port = -1\n" + tok, "解析桌面端内核设置失败: "},
      {"port as text", "port = \"80\"\n" + tok, "解析桌面端内核设置失败: "},
      {"token as number", "token = 1234567890123456\n", "解析桌面端内核设置失败: "},
      {"no token", "port = 8080\n", "桌面端内核访问令牌至少需要 16 个字符\n"},
      {"15-byte token", "token = \"0123456789abcde\"\n", "桌面端内核访问令牌至少需要 16 个字符\n"},
      {"host name", "listen_address = \"localhost\"\n" + tok,
       "桌面端内核监听地址无效: invalid IP address syntax\n"},
      {"address with port", "listen_address = \"127.0.0.1:80\"\n" + tok,
       "桌面端内核监听地址无效: invalid IP address syntax\n"},
      {"bracketed", "listen_address = \"[::1]\"\n" + tok,
       "桌面端内核监听地址无效: invalid IP address syntax\n"},
      {"port 0", "port = 0\n" + tok, "桌面端内核监听端口不能为 0\n"},
      {"not UTF-8", "token = \"0123456789abcdef\xff\"\n", "读取桌面端内核设置失败："},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The settings sit in a subdirectory; write_file creates data/ first.
    auto settings = dir.path() / "data" / "kernel.toml";
    write_file(settings, c.toml);
    auto exit = run_to_exit(dir.path(), {"--desktop-config", settings.string()});
    EXPECT_EQ(exit.code, 1) << c.what;
    EXPECT_EQ(exit.err.substr(0, c.err_start.size()), c.err_start) << c.what << ": " << exit.err;
    // Exactly one newline: each message is a single line ending the output.
    EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1) << c.what << ": " << exit.err;
    EXPECT_EQ(exit.out, "") << c.what;
  }
  // A missing file gives the full message: the path and the system's error text.
  TempDir dir;
  auto missing = dir.path() / "nope.toml";
  auto exit = run_to_exit(dir.path(), {"--desktop-config", missing.string()});
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err,
            "读取桌面端内核设置失败：" + missing.string() + ": No such file or directory\n");
}

// Desktop settings win over --addr and --token. qel2 then works in the settings file's directory.
TEST(Qel2, DesktopSettingsWinAndMoveTheWorkingDirectory) {
  TempDir dir;
  auto port = free_port();
  // Exactly 16 bytes, the minimum length.
  auto token = std::string("0123456789abcdef");  // exactly 16 bytes
  auto settings = dir.path() / "desktop" / "kernel.toml";
  // The unknown key "other" must be ignored, not rejected.
  write_file(settings, "listen_address = \"127.0.0.1\"\nport = " + std::to_string(port) +
                           "\ntoken = \"" + token + "\"\nother = true\n");
  Qel2 p(dir.path(),
         {"--desktop-config", settings.string(), "--addr", "127.0.0.1:1", "--token", "x"});
  auto listening = p.wait_listening();
  ASSERT_TRUE(listening) << p.err();
  // qel2 listens on the settings' port, not on the 1 given with --addr.
  EXPECT_EQ(*listening, port);
  auto r = request(port, "GET", "/api/runtime", bearer(token));
  ASSERT_TRUE(r);
  // /api/runtime still reports standalone_web when started from desktop settings.
  EXPECT_EQ(r->body, R"({"code":0,"msg":"success","data":"standalone_web"})");
  EXPECT_EQ(p.signal_and_wait(SIGTERM).code, 0);
  // The logs and qel_config land beside kernel.toml, and nothing is written in `dir`.
  EXPECT_TRUE(fs::exists(dir.path() / "desktop" / "logs" / "qel2-web.log"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "desktop" / "qel_config"));
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  // Six three-byte characters make a long enough token.
  write_file(settings, "port = " + std::to_string(free_port()) + "\ntoken = \"令牌令牌令牌\"\n");
  // Six characters of three bytes each make 18 bytes, over the 16 minimum, so the length is
  // counted in bytes.
  Qel2 wide(dir.path(), {"--desktop-config", settings.string()});
  ASSERT_TRUE(wide.wait_listening()) << wide.err();
  EXPECT_EQ(wide.signal_and_wait(SIGINT).code, 0);
}

// Two start failures, each ending with code 1: the config directory cannot be made, and the port
// is taken.
TEST(Qel2, StartFailuresEndWithCode1) {
  {
    TempDir dir;
    // A regular file named qel_config makes creating the directory fail. stderr must begin with
    // that message.
    write_file(dir.path() / "qel_config", "a plain file");
    auto exit = run_to_exit(dir.path(), {"--addr", "127.0.0.1:0"});
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.err.rfind("Failed to create config directory: ", 0), 0u) << exit.err;
  }
  {
    TempDir dir;
    // The second instance runs in another directory, so only the port, not the files, can clash.
    Qel2 holder(dir.path(), {"--addr", "127.0.0.1:0"});
    auto port = holder.wait_listening();
    ASSERT_TRUE(port);
    TempDir other;
    auto exit = run_to_exit(other.path(), {"--addr", "127.0.0.1:" + std::to_string(*port)});
    EXPECT_EQ(exit.code, 1);
    EXPECT_NE(exit.err.find("cannot listen on 127.0.0.1:" + std::to_string(*port) +
                            ": Address already in use"),
              std::string::npos)
        << exit.err;
    EXPECT_EQ(holder.signal_and_wait(SIGINT).code, 0);
  }
}

// A user-written logging.yaml is used as is and never overwritten. An unparsable one leaves qel2
// serving but printing nothing.
TEST(Qel2, LoggingFileIsKeptAndAnUnusableOneSilencesLogging) {
  {
    TempDir dir;
    std::string mine =
        "appenders:\n  console:\n    kind: console\n    encoder:\n      pattern: \"MINE {l} "
        "{m}{n}\"\n"
        "root:\n  level: debug\n  appenders:\n    - console\n";
    write_file(dir.path() / "logs" / "logging.yaml", mine);
    Qel2 p(dir.path(), {"--addr", "127.0.0.1:0"});
    ASSERT_TRUE(p.wait_listening());
    EXPECT_NE(p.out().find("MINE INFO version: 2.0.11"), std::string::npos) << p.out();
    // This returns at once; the line was already seen.
    auto port = p.wait_listening();
    ASSERT_TRUE(request(*port, "GET", "/"));
    // The user's root level is debug, so the embedded-asset debug line appears with the user's
    // pattern.
    EXPECT_NE(p.out().find("MINE DEBUG Serving file from embedded assets: index.html"),
              std::string::npos)
        << p.out();
    EXPECT_EQ(p.signal_and_wait(SIGINT).code, 0);
    EXPECT_EQ(read_file(dir.path() / "logs" / "logging.yaml"), mine);
    // The user's config has only a console appender, so the default log file is never made.
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "qel2-web.log"));
  }
  {
    TempDir dir;
    write_file(dir.path() / "logs" / "logging.yaml", "appenders: [unclosed\n");
    // Nothing is printed with a broken config, so wait_listening would never find the line. The
    // port is chosen up front and the API is polled for up to 500 × 20 ms = 10 s.
    auto port = free_port();
    Qel2 p(dir.path(), {"--addr", "127.0.0.1:" + std::to_string(port), "--token", "tok"});
    std::optional<test_http::Reply> r;
    for (int i = 0; i < 500 && !r; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = request(port, "GET", "/api/version", bearer("tok"));
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(p.signal_and_wait(SIGINT).code, 0);
    // Even the version line is silenced, so stdout stays empty.
    EXPECT_EQ(p.out(), "");
  }
}

// The config re-reads every second, rolls r.log at 1 kb and keeps two archives, r.1 and r.2. The
// console pattern carries a marker that shows which version is in force.
TEST(Qel2, LoggingFileIsReReadAndRollsOver) {
  TempDir dir;
  auto config = [](const std::string& marker) {
    return "refresh_rate: 1 second\n"
           "appenders:\n"
           "  roll:\n"
           "    kind: rolling_file\n"
           "    path: logs/r.log\n"
           "    encoder:\n"
           "      pattern: \"{d} [{f}:{L}] {h({l})} {M}:{m}{n}\"\n"
           "    policy:\n"
           "      kind: compound\n"
           "      trigger:\n"
           "        kind: size\n"
           "        limit: 1 kb\n"
           "      roller:\n"
           "        kind: fixed_window\n"
           "        pattern: logs/r.{}.log\n"
           "        base: 1\n"
           "        count: 2\n"
           "  console:\n"
           "    kind: console\n"
           "    encoder:\n"
           "      pattern: \"" +
           marker +
           " {m}{n}\"\n"
           "root:\n"
           "  level: info\n"
           "  appenders:\n"
           "    - roll\n"
           "    - console\n";
  };
  write_file(dir.path() / "logs" / "logging.yaml", config("FIRST"));
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:0", "--token", "tok"});
  auto port = p.wait_listening();
  ASSERT_TRUE(port);
  EXPECT_NE(p.out().find("FIRST version: 2.0.11"), std::string::npos);

  // Rewriting the file with a new marker must take effect within a few refreshes. Each try sends a
  // request whose access line shows the marker in use.
  write_file(dir.path() / "logs" / "logging.yaml", config("SECOND"));
  bool switched = false;
  for (int i = 0; i < 500 && !switched; ++i) {
    ASSERT_TRUE(request(*port, "GET", "/api/version", bearer("tok")));
    switched = p.out().find("SECOND Request: GET /api/version") != std::string::npos;
    if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(switched) << p.out();

  // Forty more access lines push r.log past 1 kb several times, filling both archives.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(request(*port, "GET", "/api/version", bearer("tok")));
  EXPECT_EQ(p.signal_and_wait(SIGINT).code, 0);
  for (const char* f : {"r.log", "r.1.log", "r.2.log"}) {
    auto path = dir.path() / "logs" / f;
    ASSERT_TRUE(fs::exists(path)) << f;
    // Each file stays within the 1 kb limit plus 512 bytes of slack for the line that crossed it.
    EXPECT_LE(fs::file_size(path), 1024u + 512u) << f;
  }
  // count 2 means the oldest archive is dropped, never renamed to r.3.
  EXPECT_FALSE(fs::exists(dir.path() / "logs" / "r.3.log"));
  EXPECT_NE(read_file(dir.path() / "logs" / "r.log").find("Request: GET /api/version"),
            std::string::npos);
}

// Counts the occurrences of `what`. Each search restarts one byte past the last match, so
// overlapping matches count too.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A rolling file of 1 kb whose archives go to `archives`, and the console.
std::string rolling_config(const std::string& archives, const std::string& refresh = "") {
  // `refresh` is prepended as given. When empty, the file is read once and never re-read.
  return refresh +
         "appenders:\n"
         "  roll:\n"
         "    kind: rolling_file\n"
         "    path: logs/r.log\n"
         "    policy:\n"
         "      kind: compound\n"
         "      trigger:\n"
         "        kind: size\n"
         "        limit: 1 kb\n"
         "      roller:\n"
         "        kind: fixed_window\n"
         "        pattern: " +
         archives +
         "\n"
         "        base: 1\n"
         "        count: 2\n"
         "  console:\n"
         "    kind: console\n"
         "    encoder:\n"
         "      pattern: \"{m}{n}\"\n"
         "root:\n"
         "  level: info\n"
         "  appenders:\n"
         "    - roll\n"
         "    - console\n";
}

// Rolling fails because the archive directory cannot be made. The log must keep every line and go
// on growing.
TEST(Qel2, AFailedRollOverKeepsTheLinesAndWritesOn) {
  TempDir dir;
  // The archives' directory cannot be made: a file has its name.
  write_file(dir.path() / "logs" / "blocker", "not a directory");
  write_file(dir.path() / "logs" / "logging.yaml", rolling_config("logs/blocker/r.{}.log"));
  auto port = free_port();
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:" + std::to_string(port), "--token", "tok"});
  std::optional<test_http::Reply> r;
  for (int i = 0; i < 500 && !r; ++i) {
    r = request(port, "GET", "/api/version", bearer("tok"));
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(request(port, "GET", "/api/version", bearer("tok")));
  auto exit = p.signal_and_wait(SIGINT);
  EXPECT_EQ(exit.code, 0);
  auto log = read_file(dir.path() / "logs" / "r.log");
  // Nothing was wiped: the first line and every request are still there.
  EXPECT_NE(log.find("version: 2.0.11"), std::string::npos) << log.substr(0, 300);
  // At least 41 lines: the poll's successful request plus the forty that follow.
  EXPECT_GE(count_of(log, "Request: GET /api/version"), 41u);
  // Over 1 kb, because no roll ever emptied the file.
  EXPECT_GT(log.size(), 1024u);
  // The failed roll is reported once, not once per line that crosses the limit.
  EXPECT_EQ(count_of(exit.err, "could not be rolled over"), 1u) << exit.err;
}

// A broken logging.yaml is reported on stderr once per distinct content, while the last good
// settings stay in force.
TEST(Qel2, ABrokenLoggingFileIsReportedOncePerChange) {
  TempDir dir;
  const auto yaml = dir.path() / "logs" / "logging.yaml";
  write_file(yaml, rolling_config("logs/r.{}.log", "refresh_rate: 1 second\n"));
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:0", "--token", "tok"});
  auto port = p.wait_listening();
  ASSERT_TRUE(port) << p.err();
  // The start of each report line; count_of counts these on stderr.
  const std::string report = "logging configuration logs/logging.yaml: ";
  // Polls stderr for up to 10 s until `n` reports have appeared, then returns the count actually
  // seen.
  auto wait_reports = [&](std::size_t n) {
    for (int i = 0; i < 500 && count_of(p.err(), report) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count_of(p.err(), report);
  };
  write_file(yaml, "appenders: [unclosed\n");
  EXPECT_EQ(wait_reports(1), 1u) << p.err();
  // Several refreshes pass over the same broken file.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // 3.5 s covers about three 1-second refreshes of the same broken file, and there must be no
  // repeat report.
  EXPECT_EQ(count_of(p.err(), report), 1u) << p.err();
  // Another broken version is reported again.
  write_file(yaml, "root: [unclosed\n");
  EXPECT_EQ(wait_reports(2), 2u) << p.err();
  // The settings in force stayed: lines still reach the rolling file.
  ASSERT_TRUE(request(*port, "GET", "/api/runtime", bearer("tok")));
  EXPECT_EQ(p.signal_and_wait(SIGINT).code, 0);
  EXPECT_NE(read_file(dir.path() / "logs" / "r.log").find("Request: GET /api/runtime"),
            std::string::npos);
}

TEST(Qel2, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A hard limit of 256 or less leaves no room to set a soft limit lower than it.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256)
    GTEST_SKIP() << "hard limit too low to lower the soft one";
  // The child inherits a low soft limit.
  rlimit low = saved;
  low.rlim_cur = 256;
  // The child inherits limits at fork, so the soft limit is lowered just before Qel2 forks and
  // restored just after.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  Qel2 p(dir.path(), {"--addr", "127.0.0.1:0"});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(p.wait_listening()) << p.err();
  std::string limits = read_file("/proc/" + std::to_string(p.pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))")))
      << limits;
  // In /proc/PID/limits, m[1] is the soft limit and m[2] the hard one. qel2 must have raised the
  // soft limit to match the hard one.
  EXPECT_EQ(m[1].str(), m[2].str()) << limits;
  EXPECT_EQ(p.signal_and_wait(SIGINT).code, 0);
}

// A unix datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // Binds a datagram socket at `path`. snprintf cuts a path longer than sun_path and always
  // terminates it with a null byte.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { ::close(fd_); }
  // What has arrived so far, joined by "|".
  std::string received() {
    char buf[512];
    ssize_t n;
    // Non-blocking reads drain every queued datagram and add each one to `got_`.
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got_ += std::string(buf, static_cast<std::size_t>(n)) + "|";
    return got_;
  }
  // Messages received within a while, joined by "|".
  std::string wait_for(const std::string& what) {
    // Up to 500 rounds of 20 ms, about 10 s. It sleeps only when nothing arrived and stops as soon
    // as `what` has been seen.
    for (int i = 0; i < 500; ++i) {
      char buf[512];
      auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got_ += std::string(buf, static_cast<std::size_t>(n)) + "|";
      if (got_.find(what) != std::string::npos) break;
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got_;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string got_;
};

// For each stop signal, a --service run must send READY=1 once it serves, then STOPPING=1 and exit
// with 0.
TEST(ServiceNotify, ReadyOnceServingStoppingOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    NotifySocket notify(dir.path() / "notify.sock");
    Qel2 p(dir.path(), {"--service", "--addr", "127.0.0.1:0", "--token", "service-token"},
           {{"NOTIFY_SOCKET", (dir.path() / "notify.sock").string()}});
    auto port = p.wait_listening();
    ASSERT_TRUE(port) << p.err();
    EXPECT_NE(notify.wait_for("READY=1").find("READY=1"), std::string::npos);
    auto r = request(*port, "GET", "/api/version", bearer("service-token"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto exit = p.signal_and_wait(sig);
    EXPECT_EQ(exit.code, 0) << exit.err;
    // The process has already ended here. wait_for reads the datagrams still queued on the socket.
    EXPECT_NE(notify.wait_for("STOPPING=1").find("STOPPING=1"), std::string::npos);
  }
}

// A service that cannot start reports it through its exit code, so that a
// supervisor's restart-on-failure applies, and names the address.
TEST(ServiceNotify, PortTakenEndsWithCode1NamingTheAddress) {
  // `holder` takes the port so that the service's own listen fails.
  TempDir dir;
  Qel2 holder(dir.path(), {"--addr", "127.0.0.1:0"});
  auto port = holder.wait_listening();
  ASSERT_TRUE(port);
  TempDir other;
  NotifySocket notify(other.path() / "notify.sock");
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto exit = run_to_exit(other.path(), {"--service", "--addr", addr},
                          {{"NOTIFY_SOCKET", (other.path() / "notify.sock").string()}});
  EXPECT_EQ(exit.code, 1);
  const std::string why =
      "QEL Web service failed: cannot listen on " + addr + ": Address already in use";
  auto log = read_file(other.path() / "logs" / "qel2-web.log");
  EXPECT_NE(log.find(why), std::string::npos) << log;
  // The reason must appear on stdout or stderr as well as in the log file.
  EXPECT_NE((exit.out + exit.err).find(why), std::string::npos) << exit.out << exit.err;
  // A service that never served must never send READY=1.
  EXPECT_EQ(notify.received().find("READY=1"), std::string::npos);
  EXPECT_EQ(holder.signal_and_wait(SIGINT).code, 0);
}

}  // namespace
}  // namespace qel2_test
