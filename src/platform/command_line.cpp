#include "platform/command_line.hpp"

#include <algorithm>
#include <cstring>

#include "util/text.hpp"

namespace kv::platform {
namespace {

// The names under which programs take a secret, compared lower-cased with '_' and '.' read as
// '-' and leading dashes dropped: "--api_key", "GITHUB_TOKEN" and "-Dstore.password" all match.
// Whole names for the short words that are secrets only on their own (a "bypass" is none), and
// endings for the rest, so "--db-password" and "trustStorePassword" match while "--tokenizer"
// and "--max-tokens" do not.
constexpr std::string_view kSecretNames[] = {"pass", "pwd", "auth", "passphrase"};
constexpr std::string_view kSecretEndings[] = {"password", "passwd", "token", "secret", "apikey", "api-key",
                                               "access-key", "secret-key", "private-key", "credentials"};

// Headers whose whole value is a credential ("Authorization: Bearer abc" on a curl line).
constexpr std::string_view kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie", "x-api-key",
                                               "api-key", "x-auth-token", "x-access-token", "private-token"};

// Clients whose short options carry a secret. Attached: only "-pabc" (mysql's "-p abc" prompts
// and takes "abc" as the database). user_colon: the value is "user:password" and the user stays.
struct ClientOption {
  std::string_view program;
  std::string_view option;
  bool separate_too;
  bool user_colon;
};
constexpr ClientOption kClientOptions[] = {
    {"mysql", "-p", false, false},        {"mariadb", "-p", false, false},    {"mysqldump", "-p", false, false},
    {"mysqladmin", "-p", false, false},   {"mysqlimport", "-p", false, false}, {"mysqlsh", "-p", false, false},
    {"mongo", "-p", true, false},         {"mongosh", "-p", true, false},     {"redis-cli", "-a", true, false},
    {"valkey-cli", "-a", true, false},    {"sshpass", "-p", true, false},     {"curl", "-u", true, true},
    {"curl", "--user", true, true},       {"curl", "-U", true, true},         {"curl", "--proxy-user", true, true},
};

std::string normal_name(std::string_view key) {
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  std::string out = text::to_lower_ascii(key);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '_' || c == '.'; }, '-');
  return out;
}

bool secret_name(std::string_view key) {
  const std::string n = normal_name(key);
  if (n.empty()) return false;
  if (std::find(std::begin(kSecretNames), std::end(kSecretNames), n) != std::end(kSecretNames)) return true;
  return std::any_of(std::begin(kSecretEndings), std::end(kSecretEndings),
                     [&](std::string_view e) { return std::string_view(n).ends_with(e); });
}

// "user:password" keeps the user; anything else is masked whole.
std::string masked_value(std::string_view value, bool user_colon) {
  if (user_colon)
    if (const auto colon = value.find(':'); colon != std::string_view::npos)
      return std::string(value.substr(0, colon + 1)) + std::string(kMasked);
  return std::string(kMasked);
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}
bool ends_value(char c) { return c == ' ' || c == '\t' || c == '&' || c == ';' || c == ',' || c == '"' || c == '\''; }

// "Authorization: Bearer abc" -> "Authorization: ***".
bool mask_header(std::string& a) {
  const auto colon = a.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = text::to_lower_ascii(text::trim(std::string_view(a).substr(0, colon)));
  if (std::find(std::begin(kSecretHeaders), std::end(kSecretHeaders), name) == std::end(kSecretHeaders)) return false;
  a = a.substr(0, colon + 1) + " " + std::string(kMasked);
  return true;
}

// "scheme://user:password@host" -> "scheme://user:***@host", every URL in the argument.
void mask_url_passwords(std::string& a) {
  for (std::size_t at = a.find("://"); at != std::string::npos; at = a.find("://", at + 3)) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < a.size() && std::strchr("/?# \t", a[end]) == nullptr) ++end;
    const auto auth = std::string_view(a).substr(start, end - start);
    const auto atsign = auth.rfind('@');
    if (atsign == std::string_view::npos) continue;
    const auto colon = auth.substr(0, atsign).find(':');
    if (colon == std::string_view::npos || colon + 1 == atsign) continue;
    a.replace(start + colon + 1, atsign - colon - 1, kMasked);
  }
}

// "name=value" wherever the name is a secret's: "--token=abc", "GITHUB_TOKEN=abc",
// "host=db password=abc", "https://x/?token=abc&page=2".
void mask_assignments(std::string& a) {
  for (std::size_t eq = a.find('='); eq != std::string::npos; eq = a.find('=', eq + 1)) {
    std::size_t key_start = eq;
    while (key_start > 0 && is_key_char(a[key_start - 1])) --key_start;
    if (!secret_name(std::string_view(a).substr(key_start, eq - key_start))) continue;
    std::size_t end = eq + 1;
    while (end < a.size() && !ends_value(a[end])) ++end;
    if (end == eq + 1) continue;
    a.replace(eq + 1, end - eq - 1, kMasked);
    eq += kMasked.size();
  }
}

// An option that takes its secret as the next argument: "--token abc", Go's "-token abc".
bool takes_secret_next(std::string_view a) {
  if (a.size() < 3 || a[0] != '-' || a.find('=') != std::string_view::npos) return false;
  return secret_name(a);
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The option of this client at args[i]: masks its value and says how many arguments it used
// (0: not such an option).
std::size_t mask_client_option(std::string_view program, std::vector<std::string>& args, std::size_t i) {
  for (const auto& c : kClientOptions) {
    if (c.program != program || args[i].rfind(c.option, 0) != 0) continue;
    std::string& a = args[i];
    if (a.size() > c.option.size()) {
      // "--user=a:b" and "-ua:b" alike; another option that merely starts the same ("--users") is not this one.
      const bool equals = a[c.option.size()] == '=';
      if (c.option.size() > 2 && !equals) continue;
      const std::size_t value_at = c.option.size() + (equals ? 1 : 0);
      a = a.substr(0, value_at) + masked_value(std::string_view(a).substr(value_at), c.user_colon);
      return 1;
    }
    if (!c.separate_too || i + 1 >= args.size()) return 1;
    args[i + 1] = masked_value(args[i + 1], c.user_colon);
    return 2;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> split_arguments(std::string_view block) {
  std::vector<std::string_view> out;
  while (!block.empty()) {
    const auto nul = block.find('\0');
    out.push_back(block.substr(0, nul));
    if (nul == std::string_view::npos) break;
    block.remove_prefix(nul + 1);
  }
  // A title rewritten in place leaves the rest of the old block as NUL padding.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::string> procargs2_arguments(std::string_view answer) {
  int argc = 0;
  if (answer.size() < sizeof argc) return std::nullopt;
  std::memcpy(&argc, answer.data(), sizeof argc);
  if (argc <= 0) return std::nullopt;
  std::size_t at = answer.find('\0', sizeof argc);  // end of the executable path
  if (at == std::string_view::npos) return std::nullopt;
  while (at < answer.size() && answer[at] == '\0') ++at;
  std::string block;
  for (int n = 0; n < argc && at < answer.size(); ++n) {
    const auto end = std::min(answer.find('\0', at), answer.size());
    block.append(answer.substr(at, end - at));
    block.push_back('\0');
    at = end + 1;
  }
  if (block.empty()) return std::nullopt;
  return block;
}

void redact_arguments(std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : text::to_lower_ascii(base_name(args[0]));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      if (const std::size_t used = mask_client_option(program, args, i)) {
        i += used - 1;
        continue;
      }
    std::string& a = args[i];
    if (i > 0 && takes_secret_next(a) && i + 1 < args.size() && !args[i + 1].starts_with('-')) {
      args[i + 1] = std::string(kMasked);
      ++i;
      continue;
    }
    if (mask_header(a)) continue;
    mask_url_passwords(a);
    mask_assignments(a);
  }
}

std::string command_line_text(std::string_view block) {
  const auto parts = split_arguments(block);
  std::vector<std::string> args;
  if (parts.size() == 1 && parts[0].find(' ') != std::string_view::npos) {
    // A process that rewrote its title holds one spaced argument; its words are the arguments.
    for (auto w : text::split_whitespace(parts[0])) args.emplace_back(w);
  } else {
    args.assign(parts.begin(), parts.end());
  }
  redact_arguments(args);
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += text::printable(a);
  }
  return out;
}

}  // namespace kv::platform
