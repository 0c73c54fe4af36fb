// The HTTP layer of the caller: one libcurl easy handle that sends prepared
// requests, follows redirects and reports how each attempt ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "apicore/api_caller.h"
#include "apicore/api_request.h"

namespace apicore {

// How one attempt on the wire ended.
struct HttpOutcome {
  enum class Kind {
    Answer,              // a final answer, read to its end
    UnreadServerError,   // a status of 500 or higher, left unread
    FailedBeforeAnswer,  // no final answer arrived
    FailedInBody,        // the final answer's body could not be read
  };
  Kind kind = Kind::FailedBeforeAnswer;
  ApiResponse response;  // of an Answer
  std::string failure;   // TransportFailure text of a failure
};

// Keeps its connections, and tunnels through a proxy, for its whole life.
// Reads the proxy variables and SSL_CERT_FILE / SSL_CERT_DIR at the first
// request.
class HttpClient {
 public:
  // callTimeout bounds each Send as a whole; zero means no bound.
  explicit HttpClient(std::chrono::milliseconds callTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends request and follows 301, 302, 303, 307 and 308 (at most 10). An
  // answer of status 500 or higher is read only when readServerErrors.
  HttpOutcome Send(const HttpRequest& request, bool readServerErrors);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace apicore
