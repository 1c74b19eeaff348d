// The built-in web UI files and their headers.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_web/assets.h"

namespace {

namespace fs = std::filesystem;

std::string header(const std::vector<qel_web::http::Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (qel_web::http::iequals(h.name, name)) return h.value;
  return "<none>";
}

qel_web::http::Response serve(std::string target) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(
      ctx, [target]() { return qel_web::serve_asset(target); }, boost::asio::use_future);
  ctx.run();
  return fut.get();
}

TEST(Assets, TableHoldsExactlyTheFourFilesSortedByPath) {
  const std::string_view names[] = {"assets/index-Cgs9Rwnv.css", "assets/index-kNrnhhWo.js",
                                    "assets/qel-icon-CtSHy0mt.png", "index.html"};
  auto table = qel_web::embedded_assets();
  ASSERT_EQ(table.size(), std::size(names));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].path, names[i]);
    EXPECT_FALSE(table[i].content.empty()) << names[i];
    EXPECT_EQ(qel_web::find_embedded_asset(names[i]), &table[i]) << names[i];
  }
  EXPECT_EQ(qel_web::find_embedded_asset("assets/main.js"), nullptr);
  EXPECT_EQ(qel_web::find_embedded_asset("src/main.js"), nullptr);
}

TEST(Assets, PageKeepsItsContract) {
  auto page = qel_web::find_embedded_asset("index.html")->content;
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string_view::npos);
  EXPECT_NE(page.find("<title>QEL Dashboard</title>"), std::string_view::npos);
  EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"/assets/index-kNrnhhWo.js\">"),
            std::string_view::npos);
  EXPECT_NE(page.find("href=\"/assets/index-Cgs9Rwnv.css\""), std::string_view::npos);
  // The theme is applied by an inline script ahead of the module script, so
  // the stored choice is in force before the first paint.
  auto theme = page.find("localStorage.getItem(\"qel-theme\")");
  ASSERT_NE(theme, std::string_view::npos);
  EXPECT_LT(theme, page.find("/assets/index-kNrnhhWo.js"));

  // The bundled script: one ES module with every import resolved, keeping
  // the storage keys of the contract, and never parsing text as HTML.
  auto script = qel_web::find_embedded_asset("assets/index-kNrnhhWo.js")->content;
  EXPECT_EQ(script.find("import "), std::string_view::npos);
  EXPECT_EQ(script.find("import("), std::string_view::npos);
  EXPECT_NE(script.find("qel-web-access-token"), std::string_view::npos);
  EXPECT_NE(script.find("qel-theme"), std::string_view::npos);
  EXPECT_NE(script.find("__QEL_API_REQUEST__"), std::string_view::npos);
  EXPECT_EQ(script.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(script.find("insertAdjacentHTML"), std::string_view::npos);

  auto icon = qel_web::find_embedded_asset("assets/qel-icon-CtSHy0mt.png")->content;
  EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST(Assets, Headers) {
  struct Case {
    const char* name;
    const char* type;
    const char* cache;
    bool gz;
  };
  const Case cases[] = {
      {"index.html", "text/html", "no-cache", false},
      {"index.html.gz", "text/html", "no-cache", true},
      {"index.html.gz.gz", "text/html", "no-cache", true},
      {"assets/index.html", "text/html", "public, max-age=31536000, immutable", false},
      {"assets/app.JS", "text/javascript", "public, max-age=31536000, immutable", false},
      {"app.js.gz", "text/javascript", "public, max-age=31536000, immutable", true},
      {"a.css", "text/css", "public, max-age=31536000, immutable", false},
      {"a.png", "image/png", "public, max-age=31536000, immutable", false},
      {"README", "application/octet-stream", "public, max-age=31536000, immutable", false},
      {"x.unknownext", "application/octet-stream", "public, max-age=31536000, immutable", false},
  };
  for (const auto& c : cases) {
    auto hs = qel_web::asset_response(c.name);
    EXPECT_EQ(header(hs, "content-type"), c.type) << c.name;
    EXPECT_EQ(header(hs, "cache-control"), c.cache) << c.name;
    EXPECT_EQ(header(hs, "content-encoding"), c.gz ? "gzip" : "<none>") << c.name;
    EXPECT_EQ(header(hs, "vary"), c.gz ? "Accept-Encoding" : "<none>") << c.name;
  }
}

TEST(Assets, ServedByName) {
  for (const char* t : {"/", "/index.html", "///index.html", "/?x=1"}) {
    auto r = serve(t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(*r.header("content-type"), "text/html") << t;
    EXPECT_EQ(*r.header("cache-control"), "no-cache") << t;
    EXPECT_EQ(r.body_view(), qel_web::find_embedded_asset("index.html")->content);
  }
  auto js = serve("/assets/index-kNrnhhWo.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(*js.header("content-type"), "text/javascript");
  EXPECT_EQ(*js.header("cache-control"), "public, max-age=31536000, immutable");
  auto css = serve("/assets\\index-Cgs9Rwnv.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(*css.header("content-type"), "text/css");
}

// Runs each case in a fresh working directory holding a local "static"
// directory and files just outside it, so that a refusal is the path guard's
// doing and not a plain miss.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qel-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    write("secret.txt", "SECRET");
    write("static/page.txt", "PAGE");
    write("static/assets/app.js", "APP");
    // Names that only a missing guard would reach: a root-relative or
    // drive-relative path would leave "static" on a system that reads them so.
    write("static/x", "ROOTED");
    write("static/C:/secret.txt", "DRIVE");
    write("static/c:secret.txt", "DRIVE");
    write("static/server/share/x", "SHARE");
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }
  static void write(const fs::path& p, std::string_view text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(LocalFiles, LocalFilesAreServedAndThePathGuardRefusesTheRest) {
  // The local directory is in use, and what the guard refuses is there.
  const std::pair<const char*, const char*> served[] = {
      {"/page.txt", "PAGE"}, {"/x", "ROOTED"}, {"/server/share/x", "SHARE"}};
  for (const auto& [t, body] : served) {
    auto r = serve(t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(r.body_view(), body) << t;
  }
  ASSERT_TRUE(fs::is_regular_file("static/../secret.txt"));
  ASSERT_TRUE(fs::is_regular_file("static/assets/../../secret.txt"));
  ASSERT_TRUE(fs::is_regular_file("static/C:/secret.txt"));

  for (const char* t : {// climbing out of "static" to a file that is there
                        "/../secret.txt", "/..\\secret.txt", "/assets/../../secret.txt",
                        "/./../secret.txt", "/page.txt/../../secret.txt", "/.\\..\\secret.txt",
                        // a drive prefix, with either separator and either case
                        "/C:/secret.txt", "/c:\\secret.txt", "/C:\\secret.txt", "/c:secret.txt",
                        // a leading backslash (a root) or two (a share)
                        "/\\x", "/\\\\server\\share\\x",
                        // encoded forms are names, never decoded into separators or ".."
                        "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt",
                        "/..%5csecret.txt", "/%2e%2e%5csecret.txt"}) {
    auto r = serve(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body_view(), "404 Not Found") << t;
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8") << t;
  }
}

TEST(Assets, UnknownPathsGet404) {
  for (const char* t : {"/instances", "/assets/", "/assets/index-kNrnhhWo.js/x"}) {
    auto r = serve(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body_view(), "404 Not Found") << t;
  }
}

}  // namespace
