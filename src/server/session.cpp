// The listener and the HTTP sessions: they move bytes, guard the framing of each request, keep the
// number of connections under the cap, and hand each request to the router. Beast lives here only.
#include "server/executors.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast.hpp>

#include <cerrno>
#include <map>
#include <optional>

#include "platform/peer.hpp"
#include "platform/socket_accept.hpp"

#include "server/connections.hpp"
#include "server/framing.hpp"

namespace kv::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kIdleTimeout = 30s;
// A whole body (at most kBodyLimit) comes well within this on any link; a client that trickles it
// is cut off, and until its body is in, its connection counts as idle for the cap.
constexpr auto kBodyTimeout = 5s;

// The open connections, on the network thread only (so no lock): the table decides, the sessions
// do the closing. The listener waits on `room` while the table has none; any change wakes it.
struct Connections {
  Connections(const asio::any_io_executor& ex, std::size_t cap) : table(cap), room(ex) {}
  struct Open {
    beast::tcp_stream* stream = nullptr;
    bool evicted = false;
  };
  ConnectionTable table;
  std::map<ConnectionTable::Id, Open> open;
  ConnectionTable::Id next_id = 0;
  asio::steady_timer room;

  void changed() { room.cancel(); }
  // The table has already let it go; its session sees the cancelled read and answers for itself.
  void evict(ConnectionTable::Id id) {
    if (auto it = open.find(id); it != open.end()) {
      it->second.evicted = true;
      it->second.stream->cancel();
    }
  }
  bool evicted(ConnectionTable::Id id) const {
    const auto it = open.find(id);
    return it != open.end() && it->second.evicted;
  }
  void forget(ConnectionTable::Id id) {
    table.remove(id);
    open.erase(id);
    changed();
  }
};

// Ends a connection the server chose to end. What the client sent that will never be read is
// taken off first: closing with it unread resets the connection, and a reset can destroy a reply
// still waiting to be read on the other side.
void close_after_reply(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  socket.close(ignored);
}

bool bytes_waiting(beast::tcp_stream& stream) {
  asio::socket_base::bytes_readable readable(true);
  beast::error_code ec;
  stream.socket().io_control(readable, ec);
  return !ec && readable.get() > 0;
}

Response over_capacity() {
  Response r = text_reply(503, "Busy: too many connections at once; try again shortly");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

Request to_request(const http::request<http::string_body>& r) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  for (const auto& f : r) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body = r.body();
  return req;
}

template <class Body>
void fill_headers(http::response<Body>& out, const Response& res, bool keep_alive) {
  out.set(http::field::date, http_date(std::time(nullptr)));
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.keep_alive(keep_alive);
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Response& res, unsigned version, bool head,
                                  bool keep_alive, beast::error_code& ec) {
  stream.expires_after(kIdleTimeout);
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    fill_headers(out, res, keep_alive);
    out.content_length(res.payload().size());
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // The body is sent from where it lies (the reply, or the cache's shared text), never copied:
    // with many replies of a megabyte being written at once, copies were most of the memory.
    const std::string_view body = res.payload();
    http::response<http::span_body<const char>> out{static_cast<http::status>(res.status), version,
                                                    http::span_body<const char>::value_type(body.data(), body.size())};
    fill_headers(out, res, keep_alive);
    out.prepare_payload();
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A read error that is the client's malformed request (answered 400), not a closed or idle
// connection (closed quietly).
bool is_bad_request(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::body_limit && ec != http::error::header_limit;
}

std::string_view as_view(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

enum class HeadRead { Ready, Closed, Malformed, TooLarge };

// Waits until the buffer holds a whole request head, looking at its raw bytes on the way: a NUL
// or a bare line feed is a head that parsers read in different ways.
asio::awaitable<HeadRead> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    buffer.consume(leading_empty_lines(as_view(buffer)));
    const std::string_view bytes = as_view(buffer);
    std::size_t head_size = 0;
    const HeadScan scan = scan_head(bytes.substr(0, kHeaderLimit + 4), head_size);
    if (scan == HeadScan::Complete) co_return HeadRead::Ready;
    if (scan == HeadScan::Malformed) co_return HeadRead::Malformed;
    if (bytes.size() > kHeaderLimit) co_return HeadRead::TooLarge;
    beast::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return HeadRead::Closed;
    buffer.commit(n);
  }
}

// Someone watches: the sampler keeps its fast cadence. After a quiet spell the latest sample may
// be many seconds old; the sampler is woken, and a reply made of the latest sample waits for one
// that began after the request arrived. Requests that come together (a page loading) share one:
// those that find the woken sample under way take it, as it reads the system while they wait;
// waking the sampler again would sample twice in a row, and the second sample's rates would span
// only the first one's few milliseconds. Polled, not signalled: this happens once per quiet
// spell, and a sample takes tens of milliseconds.
asio::awaitable<void> keep_fresh(ServerState& st, std::chrono::steady_clock::time_point asked, bool live) {
  st.cadence.note_watch(asked);
  if (!st.cadence.stale(latest_sample_start(st), asked)) co_return;
  auto wanted = latest_sample_begun(st);
  if (st.cadence.stale(wanted, asked)) {
    wanted = asked;
    if (st.wake_sampler) st.wake_sampler(asked);
  }
  if (!live) co_return;
  const auto deadline = asked + 2s;  // a sampler that cannot sample: the latest one it has
  while (latest_sample_start(st) < wanted && std::chrono::steady_clock::now() < deadline) co_await sleep_for(10ms);
}

asio::awaitable<Response> answer(Request req, ServerState& st, Lanes& lanes) {
  auto out = route(req, st);
  if (auto* res = std::get_if<Response>(&out)) co_return std::move(*res);
  Routed routed = std::move(std::get<Routed>(out));
  if (routed.watches) co_await keep_fresh(st, req.received, routed.live);
  if (routed.lane == Lane::Inline) co_return finish(routed);
  ToolLane& lane = lanes.of(routed.lane);
  if (!lane.try_admit()) co_return busy_reply(routed.lane);
  struct Release {
    ToolLane& lane;
    ~Release() { lane.release(); }
  } release{lane};
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto work = [routed = std::move(routed)]() mutable { return finish(routed); };
  co_return co_await run_on(lane.pool().get_executor(), std::move(work));
}

// A connection that is closed without its request answered gets told why, when something of a
// request has come or none was ever answered on it (the client may be sending one right now); a
// keep-alive connection with nothing sent since its last reply is closed quietly, as HTTP allows.
asio::awaitable<void> answer_unread(beast::tcp_stream& stream, const beast::flat_buffer& buffer, bool answered_any,
                                    std::optional<Response> refusal) {
  if (!refusal || (answered_any && buffer.size() == 0 && !bytes_waiting(stream))) co_return;
  beast::error_code ec;
  co_await write_reply(stream, *refusal, 11, false, false, ec);
}

asio::awaitable<void> session(beast::tcp_stream stream, ConnectionTable::Id id, std::shared_ptr<Connections> conns,
                              std::shared_ptr<ServerState> st, Lanes& lanes) {
  conns->open[id].stream = &stream;
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool answered_any = false;
  for (;;) {
    conns->table.idle(id, ConnectionTable::Clock::now());
    conns->changed();
    stream.expires_after(kIdleTimeout);  // bounds the whole read: a slow client cannot hold it open
    const HeadRead head = co_await read_head(stream, buffer);
    if (head == HeadRead::Closed) {
      if (conns->evicted(id)) co_await answer_unread(stream, buffer, answered_any, over_capacity());
      break;
    }
    stream.expires_after(kBodyTimeout);
    if (head != HeadRead::Ready) {
      const Response refusal = head == HeadRead::TooLarge ? text_reply(431, "Request Header Fields Too Large")
                                                          : text_reply(400, "Bad Request: malformed request head");
      co_await write_reply(stream, refusal, 11, false, false, ec);
      break;
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    std::optional<std::string> bad;
    if (!ec) {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& f : parser.get())
        fields.emplace_back(beast::iequals(f.name_string(), "transfer-encoding") ? "transfer-encoding"
                            : beast::iequals(f.name_string(), "content-length") ? "content-length"
                                                                                : "",
                            std::string(f.value()));
      bad = framing_error(fields);
      if (!bad) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (bad || is_bad_request(ec) || ec == http::error::body_limit || ec == http::error::header_limit) {
      // The rest of the stream cannot be framed any more: answer and close.
      const Response refusal = ec == http::error::body_limit     ? text_reply(413, ec.message())
                               : ec == http::error::header_limit ? text_reply(431, ec.message())
                                                                 : text_reply(400, bad ? *bad : "Bad Request: " + ec.message());
      co_await write_reply(stream, refusal, 11, false, false, ec);
      break;
    }
    if (ec) {
      // Part of a request is in.
      if (conns->evicted(id)) co_await answer_unread(stream, buffer, false, over_capacity());
      break;
    }
    conns->table.busy(id);  // only now: a request still arriving can be evicted like an idle one

    const auto& raw = parser.get();
    const bool keep_alive = raw.keep_alive();
    const unsigned version = raw.version();
    Request req = to_request(raw);
    const bool head_only = req.method == "HEAD";
    Response res;
    try {
      res = co_await answer(std::move(req), *st, lanes);
    } catch (const std::exception& e) {
      res = text_reply(500, e.what());
    }
    co_await write_reply(stream, res, version, head_only, keep_alive, ec);
    answered_any = true;
    if (ec || !keep_alive) break;
  }
  conns->forget(id);
  close_after_reply(stream.socket());
}

// A connection answered once and closed, outside the table: another user's, or one that finds
// no room after all.
asio::awaitable<void> refuse(tcp::socket socket, Response res) {
  beast::tcp_stream stream(std::move(socket));
  beast::error_code ec;
  co_await write_reply(stream, res, 11, false, false, ec);
  close_after_reply(stream.socket());
}

Response refusal_for(platform::PeerOwner owner) {
  if (owner == platform::PeerOwner::Other)
    return text_reply(403, "Forbidden: this dashboard answers only the user who started it");
  Response r = text_reply(503, "Service Unavailable: cannot tell whose connection this is; try again shortly");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

asio::awaitable<void> listener(tcp::acceptor acceptor, std::shared_ptr<ServerState> st, Lanes& lanes, std::size_t cap) {
  auto conns = std::make_shared<Connections>(acceptor.get_executor(), cap);
  acceptor.non_blocking(true);  // a connection gone between the wake-up and the accept is no wait
  for (;;) {
    beast::error_code ec;
    // Every connection is being answered: new ones wait in the kernel's backlog, never taken in
    // only to be dropped.
    while (!conns->table.has_room()) {
      conns->room.expires_at(asio::steady_timer::time_point::max());
      co_await conns->room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Close-on-exec from the start: a tool started meanwhile keeps no connection open.
    const int fd = ec ? -1 : platform::accept_cloexec(acceptor.native_handle());
    if (fd < 0) {
      if (!ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) continue;
      // Out of descriptors and the like pass; keep accepting after a short pause.
      co_await sleep_for(100ms);
      continue;
    }
    tcp::socket socket(acceptor.get_executor());
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Loopback is every local user's: before a byte of the request is read, the peer's socket
    // must be one of this user's. Once per connection; its later requests ride on the verdict.
    if (const auto owner = platform::peer_owner(fd); owner != platform::PeerOwner::Own) {
      asio::co_spawn(acceptor.get_executor(), refuse(std::move(socket), refusal_for(owner)), asio::detached);
      continue;
    }
    const ConnectionTable::Id id = ++conns->next_id;
    const auto admission = conns->table.admit(id, ConnectionTable::Clock::now());
    if (admission.evict) conns->evict(*admission.evict);
    if (!admission.admitted) {  // the last idle one got busy while this one was accepted
      asio::co_spawn(acceptor.get_executor(), refuse(std::move(socket), over_capacity()), asio::detached);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(beast::tcp_stream(std::move(socket)), id, conns, st, lanes),
                   asio::detached);
  }
}

}  // namespace

void start_listener(asio::io_context& ioc, tcp::acceptor acceptor, Lanes& lanes, const std::shared_ptr<ServerState>& st,
                    std::size_t connection_cap) {
  asio::co_spawn(ioc, listener(std::move(acceptor), st, lanes, connection_cap), asio::detached);
}

}  // namespace kv::server
