// HTTP to the engine over its unix socket. Nothing here follows a redirect or speaks anything
// but HTTP: the socket's owner decides what answers, and an answer is only ever data.
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "containers/containers.hpp"
#include "platform/curl_library.hpp"
#include "platform/paths.hpp"

namespace kv::containers {
namespace {

constexpr std::size_t kListBytes = 8u << 20;  // a thousand containers take about 1 MiB

// stat follows symbolic links, so a link to a socket counts as one. A path that is missing or
// cannot be examined is simply false.
bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A pattern without matches, or a failed glob, gives an empty list.
std::vector<std::string> matches(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  // glob was told not to sort, so this fixes the order in which several machines' sockets are
  // tried.
  std::sort(out.begin(), out.end());
  return out;
}

// The write callback's state for one transfer. The flag lets request tell its own size limit from
// a transport error.
struct Body {
  std::string text;
  std::size_t max = 0;
  bool over = false;
};

// libcurl calls this for each piece as it arrives. The size is tested before appending, so the
// text never exceeds max; a body of exactly max bytes is accepted.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  if (b->text.size() + size * n > b->max) {
    b->over = true;
    return 0;  // ends the transfer
  }
  b->text.append(data, size * n);
  return size * n;
}

}  // namespace

// The order is the precedence, since discover_engine stops at the first that answers. Paths may
// repeat or not exist; the callers test each one.
std::vector<std::string> engine_socket_candidates() {
  std::vector<std::string> out;
  if (const char* host = std::getenv("DOCKER_HOST"); host && std::string_view(host).starts_with("unix://"))
    out.emplace_back(host + 7);
  if (const auto home = platform::home_dir()) {
    out.push_back(*home + "/.docker/run/docker.sock");
    for (auto& p : matches(*home + "/.colima/*/docker.sock")) out.push_back(std::move(p));
    out.push_back(*home + "/.orbstack/run/docker.sock");
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') out.push_back(std::string(run) + "/podman/podman.sock");
  if (const auto home = platform::home_dir())
    for (auto& p : matches(*home + "/.local/share/containers/podman/machine/*/podman.sock")) out.push_back(std::move(p));
  // The system's sockets; tests put them below a folder of their own.
  const char* root = std::getenv("KESTORAVIN_TEST_ENGINE_ROOT");
  const std::string prefix = root && *root ? root : "";
  out.push_back(prefix + "/var/run/docker.sock");
  out.push_back(prefix + "/run/podman/podman.sock");
  return out;
}

bool any_engine_socket() {
  const auto all = engine_socket_candidates();
  return std::any_of(all.begin(), all.end(), is_socket);
}

// Construction reports no failure itself: the handle stays null, the reason is kept in error_, and
// every later request returns it.
EngineClient::EngineClient() {
  auto lib = platform::curl_library();
  if (!lib) {
    error_ = lib.error();
    return;
  }
  // Older libcurl (macOS 11's 7.64) is not safe to initialise from two threads at once.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // The result is static as well, so clients built later see the outcome of the one
  // initialisation, which is not repeated after a failure.
  std::call_once(once, [&] { init = (*lib)->global_init(CURL_GLOBAL_DEFAULT); });
  if (init == CURLE_OK) curl_ = (*lib)->easy_init();
  if (!curl_) error_ = "failed to build the HTTP client";
}

// The handle is set only after the library was loaded, which is why the library result is used
// here without a test.
EngineClient::~EngineClient() {
  if (curl_) (*platform::curl_library())->easy_cleanup(static_cast<CURL*>(curl_));
}

// Returns an error only when no complete answer came; any HTTP status counts as a reply, and
// callers must check it. The handle serves one request at a time.
Result<Reply> EngineClient::request(const std::string& socket, std::string_view method, std::string_view path,
                                    std::chrono::milliseconds time_limit, std::size_t max_bytes) {
  if (!curl_) return Error{error_};
  const auto& lib = **platform::curl_library();
  CURL* c = static_cast<CURL*>(curl_);
  // Without the reset, a GET after a POST would still be a POST, and the handle would keep
  // pointers to the previous call's body and error buffer.
  lib.easy_reset(c);  // keeps the open connection
  // The host part is never looked up: the socket is the connection.
  const std::string url = fmt::format("http://localhost{}", path);
  Body body{{}, max_bytes, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  // Pausing and unpausing send no body. The explicit empty field matters: a POST without one makes
  // libcurl read the body from its read callback, by default standard input. Any other method is
  // sent as GET.
  if (method == "POST") {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  // Covers the whole transfer, connecting included, not just the wait for the first byte.
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  // Keeps libcurl from using signals for its time limits, which a program with several threads
  // needs.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = lib.easy_perform(c);
  // Tested before the result code, because stopping in collect also surfaces as a write error,
  // which would hide the real reason. The shift turns bytes into MiB: 8u << 20 prints as 8.
  if (body.over) return Error{fmt::format("the answer from {} is over {} MiB and was refused", socket, max_bytes >> 20)};
  if (rc != CURLE_OK) {
    long os_errno = 0;
    lib.easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    // libcurl reports every failed connection with the same code; the system's errno separates a
    // socket the user may not open from one nobody listens on.
    if (rc == CURLE_COULDNT_CONNECT && os_errno == EACCES) return Error{fmt::format("permission denied on {}", socket)};
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error{fmt::format("no answer from {} within {} ms", socket, time_limit.count())};
    // libcurl may leave the buffer empty, so its general text for the code stands in.
    return Error{fmt::format("{}: {}", socket, errbuf[0] ? errbuf : lib.easy_strerror(rc))};
  }
  Reply r;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(body.text);
  return r;
}

// The time limit applies to each socket, not to the search: with 2 s, three hung sockets take
// about 6 s. An engine with an empty list still counts as found.
Discovery discover_engine(EngineClient& client, std::chrono::milliseconds time_limit) {
  Discovery d;
  for (const auto& socket : engine_socket_candidates()) {
    if (!is_socket(socket)) continue;
    auto r = client.request(socket, "GET", kListPath, time_limit, kListBytes);
    std::string why;
    if (!r) {
      why = r.error();
    } else if (r->status != 200) {
      why = fmt::format("{} answered HTTP {}", socket, r->status);
    } else if (auto list = parse_container_list(r->body); !list) {
      why = fmt::format("{}: {}", socket, list.error());
    } else {
      d.engine = Engine{socket, std::move(*list)};
      // An earlier socket's failure no longer matters once a later one has answered.
      d.note.clear();
      return d;
    }
    // The first socket that could not be used names the reason; a later one may still answer.
    if (d.note.empty()) d.note = fmt::format("no containers visible ({})", why);
  }
  return d;
}

namespace {
// Shared by pause and unpause, which differ only in the last part of the path. The id is checked
// before anything is sent.
Status act(EngineClient& client, const std::string& socket, const std::string& id, std::string_view verb) {
  // The id goes into the request's path: only an engine's id or name may.
  const bool word = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    // Slashes, question marks and percent signs are left out, so the id stays a single path
    // segment and cannot change which endpoint is called.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
  if (!word) return Error{fmt::format("not a container id: {}", id)};
  auto r = client.request(socket, "POST", fmt::format("/v1.41/containers/{}/{}", id, verb), std::chrono::seconds(10), 1u << 20);
  if (!r) return Error{r.error()};
  // 204 done; 304 already so (Docker answers it for a container paused before).
  if (r->status == 204 || r->status == 304) return ok_status();
  std::string msg;
  // The engine explains a refusal in a JSON "message". If the body is anything else, the status
  // stands alone, as in "the engine answered HTTP 500".
  if (const auto j = json::Generic::parse(r->body, nullptr, false); j.is_object() && j.contains("message") && j["message"].is_string())
    msg = j["message"].get<std::string>();
  return Error{fmt::format("the engine answered HTTP {}{}{}", r->status, msg.empty() ? "" : ": ", msg)};
}
}  // namespace

Status pause_container(EngineClient& client, const std::string& socket, const std::string& id) {
  return act(client, socket, id, "pause");
}
Status unpause_container(EngineClient& client, const std::string& socket, const std::string& id) {
  return act(client, socket, id, "unpause");
}

}  // namespace kv::containers
