// Choice of the proxy for one request from the proxy environment variables,
// made by our own rules so that libcurl's reading of the environment never
// decides.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace apicore {

// The environment variables that decide the proxy; unset reads as empty.
struct ProxyEnvironment {
  std::string HTTPS_PROXY;
  std::string https_proxy;
  std::string HTTP_PROXY;
  std::string http_proxy;
  std::string NO_PROXY;
  std::string no_proxy;
  std::string REQUEST_METHOD;

  // The values of this process's environment.
  static ProxyEnvironment FromProcess();
};

// The proxy URL (always with a scheme) for a request to host:port over
// scheme ("http" or "https", any case), or empty text to go direct. Fails
// with the cause to report when the proxy must be refused: a proxy from
// HTTP_PROXY / http_proxy in a CGI program (REQUEST_METHOD set), or an
// unsupported proxy scheme. host may be an IPv6 literal with or without
// brackets.
std::expected<std::string, std::string> SelectProxy(const ProxyEnvironment& env,
                                                    std::string_view scheme, std::string_view host,
                                                    int port);

// Whether a NO_PROXY list names host:port: "*" names every host; an entry
// names its host and every host below it (a leading "." or "*." is allowed),
// on any port or only on the port it carries; an address range like
// "10.0.0.0/8" names the IP literals within it.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, int port);

}  // namespace apicore
