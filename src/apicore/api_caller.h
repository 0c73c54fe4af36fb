// Executes signed service calls over libcurl: retries, time limits, judging
// of answers, and the exact text of every error a call can produce.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
