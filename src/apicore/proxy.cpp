#include "apicore/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/ascii.h"

namespace apicore {
namespace {

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

const std::string& firstSet(const std::string& upper, const std::string& lower) {
  return upper.empty() ? lower : upper;
}

std::optional<int> parsePort(std::string_view digits) {
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Network bytes of an IP literal: 4 for IPv4, 16 for IPv6, none otherwise.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

std::optional<Address> parseAddress(const std::string& text) {
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
    return address;
  }
  return std::nullopt;
}

// Whether "address/bits" holds the IP literal host.
bool rangeHolds(std::string_view range, const std::string& host) {
  const std::size_t slash = range.find('/');
  const auto network = parseAddress(std::string(range.substr(0, slash)));
  const auto bits = parsePort(range.substr(slash + 1));
  const auto address = parseAddress(host);
  if (!network || !bits || !address || network->size != address->size ||
      *bits > 8 * network->size) {
    return false;
  }
  for (int bit = 0; bit < *bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((network->bytes[bit / 8] & mask) != (address->bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry split into host and optional port.
struct Entry {
  std::string_view host;
  std::optional<int> port;
  bool valid = true;
};

Entry splitEntry(std::string_view entry) {
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt, false};
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return {entry.substr(1, close - 1), std::nullopt};
    const auto port = rest.front() == ':' ? parsePort(rest.substr(1)) : std::nullopt;
    return {entry.substr(1, close - 1), port, port.has_value()};
  }
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, std::nullopt};  // a name, or a bare IPv6 literal
  }
  const auto port = parsePort(entry.substr(colon + 1));
  return {entry.substr(0, colon), port, port.has_value()};
}

bool entryMatches(std::string_view entryText, const std::string& host, int port) {
  const std::string lowered = base::LowerAscii(entryText);
  const Entry entry = splitEntry(lowered);
  if (!entry.valid) return false;
  if (entry.port && *entry.port != port) return false;
  std::string_view name = entry.host;
  if (name.find('/') != std::string_view::npos) return rangeHolds(name, host);
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with(".")) name.remove_prefix(1);
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

std::expected<std::string, std::string> withScheme(const std::string& proxy) {
  const std::size_t separator = proxy.find("://");
  if (separator == std::string::npos) return "http://" + proxy;
  const std::string scheme = base::LowerAscii(std::string_view(proxy).substr(0, separator));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return std::unexpected("unsupported proxy scheme \"" + scheme + "\" in \"" + proxy + "\"");
  }
  return scheme + proxy.substr(separator);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{
      .HTTPS_PROXY = readVariable("HTTPS_PROXY"),
      .https_proxy = readVariable("https_proxy"),
      .HTTP_PROXY = readVariable("HTTP_PROXY"),
      .http_proxy = readVariable("http_proxy"),
      .NO_PROXY = readVariable("NO_PROXY"),
      .no_proxy = readVariable("no_proxy"),
      .REQUEST_METHOD = readVariable("REQUEST_METHOD"),
  };
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host, int port) {
  std::string target = base::LowerAscii(host);
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
    target = target.substr(1, target.size() - 2);
  }
  if (target.ends_with(".")) target.pop_back();
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    const std::string_view entry = base::TrimBlanks(noProxy.substr(0, comma));
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || entryMatches(entry, target, port)) return true;
  }
  return false;
}

std::expected<std::string, std::string> SelectProxy(const ProxyEnvironment& env,
                                                    std::string_view scheme, std::string_view host,
                                                    int port) {
  const std::string lowerScheme = base::LowerAscii(scheme);
  std::string proxy;
  if (lowerScheme == "https") {
    proxy = firstSet(env.HTTPS_PROXY, env.https_proxy);
  } else if (lowerScheme == "http") {
    proxy = firstSet(env.HTTP_PROXY, env.http_proxy);
    // In a CGI program HTTP_PROXY can come from the client's "Proxy:" header.
    if (!proxy.empty() && !env.REQUEST_METHOD.empty()) {
      return std::unexpected(
          "refusing to use the HTTP_PROXY / http_proxy proxy in a CGI environment "
          "(REQUEST_METHOD is set)");
    }
  }
  if (proxy.empty()) return std::string();
  if (NoProxyMatches(firstSet(env.NO_PROXY, env.no_proxy), host, port)) return std::string();
  return withScheme(proxy);
}

}  // namespace apicore
