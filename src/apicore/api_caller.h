// Executes signed service calls over libcurl: retries, time limits, judging
// of answers, and the exact text of every error a call can produce.
#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apicore/api_request.h"

namespace apicore {

// The raw answer of one call.
struct ApiResponse {
  int HttpStatus = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// A non-2xx answer of the service.
struct ApiServerError {
  int HttpStatus = 0;
  std::string RequestId;
  std::string HostId;
  std::string ErrorCode;
  std::string Recommend;
  std::string Message;
};

// An error raised on the caller's side.
struct ApiClientError {
  std::string ErrorCode;
  std::string Message;
  std::optional<std::string> Cause;  // text of the causing error
};

// The HTTP layer's failure of one attempt, worded `Post "URL": cause`.
struct TransportFailure {
  std::string Text;
};

using CallError = std::variant<ApiServerError, ApiClientError, TransportFailure>;

// The one text of an error, as it reaches the report line.
std::string ErrorText(const CallError& error);

// The error of a non-2xx answer: the body's "RequestId", "HostId", "Code",
// "Recommend" and "Message" when it is a JSON object holding them, else the
// whole body as the message.
ApiServerError MakeServerError(int httpStatus, std::string_view body);

// When the service reports "SignatureDoesNotMatch" together with its own
// string to sign, replaces the recommendation: a wrong secret when both
// strings are equal, else a probable client fault, in which case both strings
// are printed to diagnostics (when not null).
void ApplySignatureMismatchRule(ApiServerError& error, std::string_view clientStringToSign,
                                std::FILE* diagnostics);

// What preparing an attempt takes from the caller.
struct CallerSettings {
  std::string RegionId;
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string Scheme;  // given to a request that names none
};

// Prepares one attempt: settles region, host and scheme, signs the request
// afresh and composes the HTTP request. Fails, with nothing to send, for a
// request without a host, when signing cannot complete, or when the HTTP
// layer refuses the method or the URL.
std::expected<HttpRequest, CallError> PrepareHttpRequest(ApiRequest& request,
                                                         const CallerSettings& settings);

class ApiCaller {
 public:
  static constexpr int MaxRetries = 3;
  static constexpr long long CallTimeoutNanos = 10'000'000'000LL;

  ApiCaller(std::string regionId, std::string accessKeyId, std::string accessKeySecret);
  ~ApiCaller();
  ApiCaller(const ApiCaller&) = delete;
  ApiCaller& operator=(const ApiCaller&) = delete;

  // Signs and sends the request (at most MaxRetries + 1 attempts) and judges
  // the answer: 2xx is success whatever the body.
  std::expected<ApiResponse, CallError> Execute(ApiRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace apicore
