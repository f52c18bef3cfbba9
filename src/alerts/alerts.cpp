/*
 * Keeps the webhook list in a JSON store, turns a performance reading into a Slack, Discord or
 * plain JSON payload, and posts it. The command functions at the end load or update the stored
 * config, find a webhook by id or name, and print the outcome. A send runs from the scheme check
 * through payload building to one HTTP handle shared by the whole process, whose mutex lets one
 * post run at a time. The JSON converters define the stored form, so the words and keys they write
 * must stay readable by their counterparts.
 */
#include "alerts/alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/curl_library.hpp"
#include "util/http_post.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/term.hpp"

namespace kv::alerts {

template <class J>
void to_json(J& j, const Webhook& w) {
  // An unset last_alert is written as null, not left out. The AlertConfig reader depends on this:
  // null means this webhook has not alerted, while a missing key makes it inherit the file's time.
  j = J{{"id", w.id},        {"name", w.name},           {"webhook_type", type_word(w.webhook_type)},
        {"url", w.url},      {"threshold", w.threshold}, {"enabled", w.enabled},
        {"last_alert", w.last_alert ? J(*w.last_alert) : J(nullptr)}};
}
// at() throws on a missing key, so every field except last_alert is required.
void from_json(const json::Generic& j, Webhook& w) {
  j.at("id").get_to(w.id);
  j.at("name").get_to(w.name);
  const std::string t = j.at("webhook_type").get<std::string>();
  // The match is exact, unlike parse_type_option, because the store holds the words type_word
  // writes. An unknown word throws instead of falling back to Generic, which would post the wrong
  // payload shape.
  if (t == "Slack") w.webhook_type = WebhookType::Slack;
  else if (t == "Discord") w.webhook_type = WebhookType::Discord;
  else if (t == "Generic") w.webhook_type = WebhookType::Generic;
  else throw std::runtime_error("unknown webhook type");
  j.at("url").get_to(w.url);
  w.threshold = store::integer<std::uint32_t>(j.at("threshold"));
  j.at("enabled").get_to(w.enabled);
  // A null and a missing key look the same after this line; the AlertConfig reader goes back to
  // the raw JSON to tell them apart.
  if (j.contains("last_alert") && !j.at("last_alert").is_null()) w.last_alert = store::integer<std::uint64_t>(j.at("last_alert"));
}
template <class J>
void to_json(J& j, const AlertConfig& c) {
  j = J{{"webhooks", c.webhooks}, {"enabled", c.enabled}, {"cooldown_minutes", c.cooldown_minutes},
        {"last_alert", c.last_alert ? J(*c.last_alert) : J(nullptr)}};
}
void from_json(const json::Generic& j, AlertConfig& c) {
  j.at("webhooks").get_to(c.webhooks);
  j.at("enabled").get_to(c.enabled);
  c.cooldown_minutes = store::integer<std::uint32_t>(j.at("cooldown_minutes"));
  // Has to be read before the loop below, which copies it into webhooks.
  if (j.contains("last_alert") && !j.at("last_alert").is_null()) c.last_alert = store::integer<std::uint64_t>(j.at("last_alert"));
  // Webhooks written without their own time (by an older version) wait out the file's cooldown.
  const auto& hooks = j.at("webhooks");
  // Index i names the same webhook in the parsed list and in the raw array. With a file time of
  // 1000, a webhook without the key gets 1000, and one holding null stays unset.
  for (std::size_t i = 0; i < c.webhooks.size() && i < hooks.size(); ++i)
    if (!hooks[i].contains("last_alert")) c.webhooks[i].last_alert = c.last_alert;
}

namespace {

constexpr const char* kFile = "alerts.json";
// The file holds webhook URLs, which carry the tokens that let anyone post: owner only.
constexpr unsigned kFileMode = 0600;

// Process names are anyone's choice; in a chat message they must stay text. Slack's mrkdwn
// reads only &, < and > as markup (<!channel>, <url|text>); the rest of its formatting needs
// no escape to be safe from pings and links. Discord reads markdown, which a backslash escapes,
// and mentions, which the payload also switches off. A control character (a newline starting a
// quote or heading) becomes '?' in both.
std::string slack_text(std::string_view name) {
  std::string out;
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  for (char ch : text::printable(name)) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else out += ch;
  }
  return out;
}
std::string discord_text(std::string_view name) {
  std::string out;
  for (char ch : text::printable(name)) {
    // The backslash is in the set itself; otherwise a name's own backslash before a star would
    // cancel the escape added for the star. A name such as a_b becomes a\_b.
    if (std::string_view("\\*_~`|<>[]@:").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

// Lists at most the first three processes, in the order given, such as "• Chrome (25.0% CPU, 1500
// MiB)". The escape function is passed in so that both chat services share one layout. The newline
// goes before each line but the first, so none trails, and an empty list gives an empty string.
std::string process_lines(const AlertData& d, std::string (*escape)(std::string_view)) {
  std::string out;
  for (std::size_t i = 0; i < d.top_processes.size() && i < 3; ++i) {
    const auto& p = d.top_processes[i];
    out += (i ? "\n" : "") + fmt::format("• {} ({:.1f}% CPU, {} MiB)", escape(p.name), p.cpu_percent, p.memory_mb);
  }
  return out;
}

constexpr const char* kTitle = "\u26a0\ufe0f Performance Alert";

// One client for the whole process, made on first use; the library is loaded then too.
struct Client {
  // Held for the whole post: a curl easy handle must not be used by two threads at once.
  std::mutex mu;
  const platform::CurlLibrary* lib = nullptr;
  // Null means there is no client, and error then holds the reason.
  CURL* curl = nullptr;
  std::string error;  // why there is no client
};
Client& client() {
  // The static is initialized once, with other threads waiting for it. The object is never
  // deleted, so it stays valid while the process shuts down. A failure is kept as well: later
  // calls get the same error without another try.
  static Client* c = [] {
    auto* made = new Client;
    auto lib = platform::curl_library();
    if (!lib) {
      made->error = lib.error();
      return made;
    }
    made->lib = *lib;
    // easy_init runs only after global_init has succeeded. If either fails, curl stays null and
    // the next line sets one message for both.
    if (made->lib->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) made->curl = made->lib->easy_init();
    if (!made->curl) made->error = "failed to build alert HTTP client";
    return made;
  }();
  return *c;
}

using term::print;

}  // namespace

// These words go into the store and must match those from_json accepts; a changed spelling would
// make existing files fail to load. display_name gives the lower-case form for the terminal.
std::string_view type_word(WebhookType t) { return t == WebhookType::Slack ? "Slack" : t == WebhookType::Discord ? "Discord" : "Generic"; }
std::string_view display_name(WebhookType t) {
  return t == WebhookType::Slack ? "slack" : t == WebhookType::Discord ? "discord" : "generic";
}
// Letter case is ignored and "webhook" is a second word for Generic, so "SLACK" and "Webhook" both
// work.
std::optional<WebhookType> parse_type_option(std::string_view word) {
  const std::string l = text::to_lower_unicode(word);
  if (l == "slack") return WebhookType::Slack;
  if (l == "discord") return WebhookType::Discord;
  if (l == "generic" || l == "webhook") return WebhookType::Generic;
  return std::nullopt;
}

AlertConfig load_alert_config() { return store::load_store<AlertConfig>(kFile); }
Status save_alert_config(const AlertConfig& c) { return store::save_store(kFile, c, kFileMode); }

// Id and name are tested together in list order, so the earliest match wins when several share a
// name. The pointer leads into c.webhooks: it is invalid once that vector grows, loses the element
// or is destroyed. Null means no match.
const Webhook* find_webhook(const AlertConfig& c, std::string_view key) {
  for (const auto& w : c.webhooks)
    if (w.id == key || w.name == key) return &w;
  return nullptr;
}

// Fixed figures with the current local time, so a test message can be told from earlier ones.
AlertData sample_alert_data() {
  return AlertData{65.0f, 75.5f, 82.3f, {{"Chrome", 25.0f, 1500}, {"Xcode", 15.0f, 2000}},
                   timeutil::format_local(std::time(nullptr), "%Y-%m-%d %H:%M:%S"), "test-host"};
}

// Only builds the message. The chat forms round for reading, so a score of 65.0 shows as 65 and a
// CPU of 75.5 as 75.5%; the generic form carries the figures as numbers.
json::Generic build_alert_payload(WebhookType kind, std::uint32_t threshold, const AlertData& d) {
  using J = json::Generic;
  if (kind == WebhookType::Slack) {
    auto field = [](std::string text) { return J{{"type", "mrkdwn"}, {"text", std::move(text)}}; };
    return J{{"blocks", J::array({
                            J{{"type", "header"}, {"text", {{"type", "plain_text"}, {"text", kTitle}}}},
                            J{{"type", "section"},
                              {"fields", J::array({field(fmt::format("*Score:*\n{:.0f}", d.performance_score)),
                                                   field(fmt::format("*Threshold:*\n{}", threshold)),
                                                   field(fmt::format("*CPU:*\n{:.1f}%", d.cpu_percent)),
                                                   field(fmt::format("*Memory:*\n{:.1f}%", d.memory_percent))})}},
                            J{{"type", "section"}, {"text", field("*Top Processes:*\n" + process_lines(d, slack_text))}},
                            J{{"type", "context"}, {"elements", J::array({field(fmt::format("Host: {} | {}", d.hostname, d.timestamp))})}},
                        })}};
  }
  // The four short figures are marked inline so they can share a row; the process list is not, as
  // it spans several lines.
  if (kind == WebhookType::Discord) {
    auto f = [](const char* name, std::string value, bool inline_) { return J{{"name", name}, {"value", std::move(value)}, {"inline", inline_}}; };
    return J{{"embeds", J::array({J{{"title", kTitle},
                                    {"color", 15158332},
                                    {"fields", J::array({f("Score", fmt::format("{:.0f}", d.performance_score), true),
                                                         f("Threshold", std::to_string(threshold), true),
                                                         f("CPU", fmt::format("{:.1f}%", d.cpu_percent), true),
                                                         f("Memory", fmt::format("{:.1f}%", d.memory_percent), true),
                                                         f("Top Processes", process_lines(d, discord_text), false)})},
                                    {"footer", {{"text", fmt::format("{} | {}", d.hostname, d.timestamp)}}}}})},
             {"allowed_mentions", {{"parse", J::array()}}}};
  }
  // The generic form carries the full process list, not just three, and the names unescaped, since
  // here they are JSON data and not chat markup.
  J procs = J::array();
  for (const auto& p : d.top_processes)
    procs.push_back(J{{"name", p.name}, {"cpu_percent", json::f32<J>(p.cpu_percent)}, {"memory_mb", p.memory_mb}});
  return J{{"event", "performance_alert"},
           {"data", {{"performance_score", json::f32<J>(d.performance_score)},
                     {"threshold", threshold},
                     {"cpu_percent", json::f32<J>(d.cpu_percent)},
                     {"memory_percent", json::f32<J>(d.memory_percent)},
                     {"top_processes", std::move(procs)},
                     {"timestamp", d.timestamp},
                     {"hostname", d.hostname}}}};
}

// Used only to word the error in send_alert; success is decided from the number. A status outside
// the table, such as 599, gets the default text.
std::string_view reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing"; case 103: return "Early Hints";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted"; case 203: return "Non Authoritative Information";
    case 204: return "No Content"; case 205: return "Reset Content"; case 206: return "Partial Content"; case 207: return "Multi-Status";
    case 208: return "Already Reported"; case 226: return "IM Used";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently"; case 302: return "Found"; case 303: return "See Other";
    case 304: return "Not Modified"; case 305: return "Use Proxy"; case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 402: return "Payment Required"; case 403: return "Forbidden";
    case 404: return "Not Found"; case 405: return "Method Not Allowed"; case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required"; case 408: return "Request Timeout"; case 409: return "Conflict";
    case 410: return "Gone"; case 411: return "Length Required"; case 412: return "Precondition Failed";
    case 413: return "Payload Too Large"; case 414: return "URI Too Long"; case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable"; case 417: return "Expectation Failed"; case 418: return "I'm a teapot";
    case 421: return "Misdirected Request"; case 422: return "Unprocessable Entity"; case 423: return "Locked";
    case 424: return "Failed Dependency"; case 426: return "Upgrade Required"; case 428: return "Precondition Required";
    case 429: return "Too Many Requests"; case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented"; case 502: return "Bad Gateway";
    case 503: return "Service Unavailable"; case 504: return "Gateway Timeout"; case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates"; case 507: return "Insufficient Storage"; case 508: return "Loop Detected";
    case 510: return "Not Extended"; case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool webhook_scheme_allowed(std::string_view url) { return http::http_scheme(url); }

// Does not look at enabled, the cooldown or whether the score is below the threshold, and does not
// record the time of the send. Those are up to the caller.
Status send_alert(const Webhook& w, const AlertData& d) {
  // Checked again at send time because the URL comes from the store, which need not have been
  // filled by run_alerts_add.
  if (!webhook_scheme_allowed(w.url)) return Error{"Request failed: webhook URLs must start with http:// or https://"};
  const std::string body = json::compact(build_alert_payload(w.webhook_type, w.threshold, d));
  Client& c = client();
  // curl is not changed after client() has built it, so this test can come before the lock.
  if (!c.curl) return Error{c.error};
  std::lock_guard lock(c.mu);
  http::PostRequest rq;
  rq.url = w.url;
  rq.headers = {"Content-Type: application/json"};
  rq.body = body;
  // One byte past what the log keeps, so that the excerpt can show it was cut.
  rq.keep_bytes = kReplyExcerpt + 1;
  const auto reply = http::post(*c.lib, c.curl, rq);
  if (!reply) return Error{"Request failed: " + reply.error()};
  // Only 2xx counts as delivered. A reply that arrives here as 302 is reported as an error with
  // "302 Found" and the excerpt.
  if (reply->status >= 200 && reply->status <= 299) return ok_status();
  return Error{fmt::format("Webhook returned error: {} {} {}", reply->status, reason_phrase(reply->status), reply_excerpt(reply->body))};
}

std::string reply_excerpt(std::string_view body) {
  std::string p = text::printable(body);
  if (p.size() <= kReplyExcerpt) return p;
  // The limit is in bytes, so it can fall inside a UTF-8 character. The loop steps back over
  // continuation bytes: if a three-byte character starts one byte before the limit, the cut moves
  // back by one and drops it whole. Reading p[cut] is in range because p is longer than the limit
  // here.
  std::size_t cut = kReplyExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
  p.resize(cut);
  return p + "…";
}

int run_alerts_add(const std::string& name, const std::string& type, const std::string& url, std::uint32_t threshold) {
  const auto kind = parse_type_option(type);
  if (!kind) return fail("Unknown webhook type: " + type);
  // rfind from position 0 tests the start of the string only.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return fail("URL must start with http:// or https://");
  if (threshold > 100) return fail("Threshold must be 0-100");
  // The id is the time in milliseconds since the epoch behind "wh_"; a clock set before 1970 gives
  // wh_0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto st = update_alert_config([&](AlertConfig& c) {
    // A new webhook starts enabled and with no last alert, so it has no earlier send to wait out.
    c.webhooks.push_back(Webhook{fmt::format("wh_{}", ms < 0 ? 0 : ms), name, *kind, url, threshold, true, std::nullopt});
    return ok_status();
  });
  if (!st) return fail(st.error());
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Added webhook: {}\n    Type: {}\n    Threshold: {} (alert when score drops below)\n\n",
                           text::printable(name), display_name(*kind), threshold));
}

int run_alerts_remove(const std::string& name) {
  std::string removed;
  auto st = update_alert_config([&](AlertConfig& c) -> Status {
    const Webhook* w = find_webhook(c, name);
    if (!w) return Error{"Webhook not found: " + name};
    // Copied before the erase, since w points at the element about to go. The stored name is shown
    // even when the user gave the id.
    removed = w->name;
    // The pointer difference is the element's index: 2 for the third webhook.
    c.webhooks.erase(c.webhooks.begin() + (w - c.webhooks.data()));
    return ok_status();
  });
  if (!st) return fail(st.error());
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Removed webhook: {}\n\n", text::printable(removed)));
}

int run_alerts_list() {
  const AlertConfig c = load_alert_config();
  std::string out = "\n  Configured Webhooks\n  " + text::repeat("─", 19) + "\n\n";
  if (c.webhooks.empty()) {
    out += "  No webhooks configured.\n\n  Add one with:\n    kestoravin alerts add <name> --webhook-type slack <url>\n";
  } else {
    for (const auto& w : c.webhooks) {
      // The first 40 bytes, backed off to a character boundary.
      std::size_t cut = std::min<std::size_t>(40, w.url.size());
      while (cut > 0 && cut < w.url.size() && (static_cast<unsigned char>(w.url[cut]) & 0xC0) == 0x80) --cut;
      // A filled green dot marks an enabled webhook, a hollow grey one a disabled one. A URL of 40
      // bytes or fewer is shown whole.
      out += fmt::format("  {} {} {} threshold: {}  {}\n", w.enabled ? "\x1b[32m●\x1b[0m" : "\x1b[90m○\x1b[0m",
                         text::pad_right(w.name, 20), text::pad_right(display_name(w.webhook_type), 10), w.threshold,
                         text::printable(w.url.substr(0, cut)));
    }
    // The server sends alerts by itself; when it last did, and how long it then waits.
    const std::string last =
        c.last_alert ? timeutil::format_local(static_cast<std::time_t>(std::min<std::uint64_t>(*c.last_alert, INT64_MAX)), "%Y-%m-%d %H:%M:%S")
                     : std::string("never");
    // This is the file's own time, not one per webhook. The stored value is unsigned, so it is
    // capped at INT64_MAX above to keep the cast from turning negative.
    out += fmt::format("\n  Last alert: {}  (cooldown {} min)\n", last, c.cooldown_minutes);
  }
  return print(out + "\n");
}

int run_alerts_test(const std::string& name) {
  std::printf("\n  \x1b[34m⚡\x1b[0m Sending test alert to %s...\n", text::printable(name).c_str());
  // Flushed so the line is visible while the request is still waiting on the network.
  std::fflush(stdout);
  const AlertConfig c = load_alert_config();
  const Webhook* w = find_webhook(c, name);
  if (!w) return fail("Webhook not found: " + name);
  // A disabled webhook is tested too, and the config is not saved, so a test leaves the last alert
  // time as it was.
  if (auto st = send_alert(*w, sample_alert_data()); !st) return fail(st.error());
  return print(fmt::format("  \x1b[32m✓\x1b[0m Test alert sent to {}\n\n", text::printable(w->name)));
}

int run_alerts_toggle(const std::string& name, bool enable) {
  std::string toggled;
  auto st = update_alert_config([&](AlertConfig& c) -> Status {
    const Webhook* found = find_webhook(c, name);
    if (!found) return Error{"Webhook not found: " + name};
    // find_webhook returns a pointer to const, so its index is used to reach the same element in
    // the writable config.
    Webhook& w = c.webhooks[static_cast<std::size_t>(found - c.webhooks.data())];
    // Setting the state it already has is not an error; the command reports success either way.
    w.enabled = enable;
    toggled = w.name;
    return ok_status();
  });
  if (!st) return fail(st.error());
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Webhook {} {}\n\n", text::printable(toggled), enable ? "enabled" : "disabled"));
}

}  // namespace kv::alerts
