// The request side of the server without sockets: percent decoding, query strings, and the router
// for requests that only read (GET, HEAD, OPTIONS: the router's actions are never driven from here).
// HOME is a fresh empty folder and PATH holds no tools, so nothing outside the process is touched.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "server/state.hpp"
#include "util/text.hpp"

namespace {

std::unique_ptr<kv::server::ServerState> state;

// Splits the input into method choice, target, header lines and body at NUL bytes.
std::vector<std::string_view> pieces(std::string_view in) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nul = in.find('\0', start);
    out.push_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char home[] = "/tmp/kv-fuzz-home-XXXXXX";
  if (!mkdtemp(home)) return 0;
  setenv("HOME", home, 1);
  const std::string empty_bin = std::string(home) + "/bin";
  std::filesystem::create_directory(empty_bin);
  setenv("PATH", empty_bin.c_str(), 1);
  state = std::make_unique<kv::server::ServerState>();
  state->port = 7575;
  state->history_dir = std::string(home) + "/history";
  state->latest = std::make_shared<const kv::collector::SystemSnapshot>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  if (auto d = kv::server::percent_decode(in, true)) KV_FUZZ_CHECK(kv::text::is_valid_utf8(*d));
  if (auto q = kv::server::parse_query(in, {"range", "name", "q", "port"}))
    for (const auto& [k, v] : *q) KV_FUZZ_CHECK(kv::text::is_valid_utf8(v));

  const auto parts = pieces(in);
  if (parts.size() < 2 || !state) return 0;
  static const char* const methods[] = {"GET", "HEAD", "OPTIONS"};
  kv::server::Request req;
  req.method = methods[parts[0].size() % 3];
  req.target = std::string(parts[1]);
  req.headers = {{"host", "127.0.0.1:7575"}};
  for (std::size_t i = 2; i + 1 < parts.size(); i += 2) req.headers.emplace_back(kv::text::to_lower_ascii(parts[i]), parts[i + 1]);
  const auto reply = kv::server::handle_request(req, *state);
  KV_FUZZ_CHECK(reply.status >= 100 && reply.status <= 599);
  return 0;
}
