// The management API's request extractors: the query string and the JSON
// body of a request, as the handlers' records read them.

#include "fuzz/fuzz_target.h"
#include "qel_web/api_response.h"
#include "qel_web/http/extract.h"

using namespace qel_web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  const std::string text(in.begin(), in.end());
  http::Request req;
  req.method = (sel & 1) ? "POST" : "GET";
  if (sel & 1) {
    req.target = "/api/x";
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = text;
    (void)http::extract_json<FileReq>(req);
    (void)http::extract_json<SaveConfigReq>(req);
  } else {
    req.target = "/api/x?" + text;
    (void)http::extract_query<FileReq>(req);
    (void)http::form_decode(text);
  }
  return 0;
}
