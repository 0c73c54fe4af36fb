#include "apicore/api_caller.h"

#include <chrono>
#include <cstdio>

#include "apicore/diagnostics.h"
#include "apicore/http_client.h"
#include "settings.h"

namespace apicore {
namespace {

constexpr int kMaxAttempts = ApiCaller::MaxRetries + 1;

ApiClientError timeoutError(int attempts, std::string cause) {
  const std::string count = std::to_string(attempts);
  return ApiClientError{.ErrorCode = "SDK.TimeoutError",
                        .Message = "The request timed out " + count + " times(" + count +
                                   " for retry), perhaps we should have the threshold raised a "
                                   "little?",
                        .Cause = std::move(cause)};
}

}  // namespace

struct ApiCaller::Impl {
  CallerSettings settings;
  HttpClient http{std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(CallTimeoutNanos))};
};

ApiCaller::ApiCaller(std::string regionId, std::string accessKeyId, std::string accessKeySecret)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = CallerSettings{.RegionId = std::move(regionId),
                                   .AccessKeyId = std::move(accessKeyId),
                                   .AccessKeySecret = std::move(accessKeySecret),
                                   .Scheme = settings::DefaultScheme};
  DiagnosticsEnabled();  // DEBUG is read once, before the first call
}

ApiCaller::~ApiCaller() = default;

std::expected<ApiResponse, CallError> ApiCaller::Execute(ApiRequest& request) {
  auto prepared = PrepareHttpRequest(request, impl_->settings);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  HttpOutcome outcome;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kMaxAttempts;
    outcome = impl_->http.Send(*prepared, last);
    if (outcome.kind == HttpOutcome::Kind::FailedBeforeAnswer && last) {
      return std::unexpected(timeoutError(attempt, std::move(outcome.failure)));
    }
    if (outcome.kind != HttpOutcome::Kind::FailedBeforeAnswer &&
        outcome.kind != HttpOutcome::Kind::UnreadServerError) {
      break;
    }
    // Every further attempt carries its own timestamp, nonce and signature.
    prepared = PrepareHttpRequest(request, impl_->settings);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
  }

  if (outcome.kind == HttpOutcome::Kind::FailedInBody) {
    return std::unexpected(TransportFailure{std::move(outcome.failure)});
  }
  ApiResponse& response = outcome.response;
  if (response.HttpStatus >= 200 && response.HttpStatus <= 299) return std::move(response);

  ApiServerError error = MakeServerError(response.HttpStatus, response.Body);
  ApplySignatureMismatchRule(error, request.StringToSign, DiagnosticsEnabled() ? stdout : nullptr);
  return std::unexpected(std::move(error));
}

}  // namespace apicore
