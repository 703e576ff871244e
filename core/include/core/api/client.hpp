// The client of the studio's web service.
//
// Every call blocks its thread. Failures are uc::Error values of three
// kinds:
//   Http     the service answered with a non-2xx status; text
//            "404 Not Found: <detail>", status() and detail() set;
//   Network  no usable answer (connection, TLS, time-out, a refused request,
//            an unreadable or undecodable 2xx body); text
//            "network error: <client error>: <causes>", all of it the
//            message (a queue row shows that alone), nothing said twice;
//   Other    a message of our own (the upload calls' local checks).
// No message of the HTTP library in an error text or a log line ever holds
// a request address: upload addresses carry signatures. No error text holds
// the client's token or its proxies' credentials, in any form they are sent
// in, nor a transfer's signed address: a server or a proxy that quotes the
// refused request in its answer has them hidden (core/api/secrets.hpp), the
// address whole and as its request line quotes it, and the answer is
// quoted as one line of at most kDetailChars characters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/records.hpp"
#include "core/api/upload_api.hpp"
#include "core/api/url.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/thread_safety.hpp"

namespace uc {

// Process-wide set-up of the HTTP library (and SIGPIPE ignored, since a peer
// closing a socket must not end the process). Call it from main before any
// thread starts; calling it again, from tests too, does nothing.
void http_global_init();

// Time limits of one client. The shipped program uses the defaults; tests
// shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{20'000};
  // Sending a request and receiving the answer's head; then again, afresh,
  // reading the answer's body.
  std::chrono::milliseconds request{1'800'000};
  // The heartbeat as a whole, from sending to the end of the answer.
  std::chrono::milliseconds heartbeat{15'000};
};

// Largest answer body read whole; a longer one counts as unreadable.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;
// A refused answer's detail is cut to this many characters.
inline constexpr size_t kDetailChars = 300;
inline constexpr const char* kUserAgent = "lumbra-uploader/0.1.0";
// The public root certificates every server is verified against.
inline constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Test-only settings, reachable only through ApiClient::create_for_tests.
struct HttpTestOptions {
  // The file of the public roots, in place of kCaBundle; like the shipped
  // one it is first read at the first TLS connection.
  std::string ca_bundle = kCaBundle;
  // A PEM file of a test CA trusted in addition to the public roots.
  std::string extra_ca_file;
  HttpLimits limits;
  size_t max_answer_bytes = kMaxAnswerBytes;
};

// An answer as received: the status and the body, or why the body could not
// be read (the head did arrive).
struct HttpAnswer {
  int status = 0;
  std::string body;
  bool body_ok = true;
  std::string body_error;  // when !body_ok; never holds the address
  // What no text read from it may show (secret_list order): the token of
  // the client that sent the request and its proxies' credentials, and for
  // a transfer its address (address_forms).
  std::shared_ptr<const std::vector<std::string>> secrets;
};

// "Not Found" for 404 ...; empty for a code without a registered phrase.
std::string_view reason_phrase(int status);
// "404 Not Found", or "599 <unknown status code>".
std::string status_display(int status);
// An Http error: text "<status display>: <detail>".
Error http_error(int status, std::string detail);
// A Network error: one message, "network error: <client_error>" and then
// each non-empty cause after ": ".
Error network_error(const std::string& client_error, const std::vector<std::string>& causes = {});

// Reads a refused answer's body as ErrorOut.
Result<ErrorOut> parse_error_out(std::string_view body);
// The detail of a refused answer by the service's error rule: the string
// value of `detail`; any other value of `detail` as compact JSON with keys
// sorted; the whole body text when it is not an ErrorOut.
std::string error_detail(std::string_view body_text);
// What an error shows of a refused answer's text (valid UTF-8): one line
// (one_line), `secrets` hidden, its first kDetailChars characters.
std::string shown_detail(std::string_view text, const std::vector<std::string>& secrets);

// The answer rule of every JSON call: 2xx decodes the body as the record
// (failure: Network); any other status gives Http with the error rule's
// detail as shown_detail shows it (empty when the body could not be read).
template <class T>
Result<T> read_answer(const HttpAnswer& answer);
template <class T>
Result<std::vector<T>> read_answer_list(const HttpAnswer& answer);
Result<CameraSession> read_camera_session(const HttpAnswer& answer);

// Texts of the upload calls.
inline constexpr const char* kCameraOtherFunction =
    "This camera is paired to a different function. End the old queue first.";
inline constexpr const char* kSourceChanged =
    "Source file changed after it was queued. Wait for the camera copy to finish and retry.";

class HttpClient;

class ApiClient : public UploadApi {
 public:
  // ApiClient::new: validates `address` by the API origin rule (its error
  // is returned unchanged) and builds a new HTTP client ("build http client"
  // over the library's error when that fails). The token is kept exactly as
  // given; a present empty token sends "Bearer ".
  static Result<std::shared_ptr<ApiClient>> create(std::string_view address,
                                                   std::optional<std::string> token);
  // The same with test-only settings (an extra CA, shorter time limits).
  static Result<std::shared_ptr<ApiClient>> create_for_tests(std::string_view address,
                                                             std::optional<std::string> token,
                                                             const HttpTestOptions& options);

  // Copies share the HTTP client (its connections) with the original.
  ApiClient(const ApiClient&) = default;
  ApiClient& operator=(const ApiClient&) = default;
  ~ApiClient() override = default;

  // A copy that differs only in its token.
  std::shared_ptr<ApiClient> with_token(std::optional<std::string> token) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& camera_function_id() const { return camera_function_id_; }
  // Camera mode: set on the engine's own copy before it is shared.
  void set_camera_function_id(std::optional<std::string> id) { camera_function_id_ = std::move(id); }

  // Endpoints. Callers trim the texts that the service expects trimmed.
  Result<OtpRequestOut> request_otp(const std::string& phone) WAITS;
  Result<OtpVerifyOut> verify_otp(const std::string& code, const std::string& phone) WAITS;
  Result<TokenOut> select_company(const std::string& company_id, const std::string& selection_token) WAITS;
  Result<MeOut> me() WAITS;
  Result<std::vector<WeddingOut>> weddings() WAITS;
  Result<std::vector<AssignmentOut>> my_assignments() WAITS;
  Result<CameraPaired> pair_camera(const std::string& pairing_code, const std::string& device_name) WAITS;
  Result<CameraSession> camera_session() WAITS;
  Result<CameraSession> heartbeat(const std::string& state, bool folder_ready, uint64_t queued) WAITS;

  // UploadApi.
  // POST /functions/{id}/uploads (the id percent-encoded as one path
  // segment; "", "." and ".." refused), or /camera/uploads in camera mode.
  Result<std::vector<UploadSlot>> reserve(const std::string& function_id,
                                          const std::vector<ReserveItem>& items) override WAITS;
  // Streams the file to the slot address (http or https only) without the
  // bearer token; `counter` grows by every byte read from the file. The
  // address is one of the secrets its failure texts hide (address_forms).
  Status put(const std::string& upload_url, const std::string& path, const std::string& content_type,
             uint64_t size, std::shared_ptr<std::atomic<uint64_t>> counter) override WAITS;
  // POST /uploads/complete, or /camera/uploads/complete in camera mode.
  Result<CompleteOut> complete(const std::vector<std::string>& photo_ids) override WAITS;
  // A copy sharing the connections whose calls end when `stop` is set.
  std::shared_ptr<UploadApi> abortable(std::shared_ptr<const std::atomic<bool>> stop) override;

  // One JSON call of the service (exposed for tests and new endpoints):
  // `path` begins with "/"; `body` is written with sorted keys. The answer
  // is returned raw; Network failures come back as errors.
  Result<HttpAnswer> send_json(const char* method, const std::string& path, const Json* body,
                               std::optional<std::chrono::milliseconds> total_limit = std::nullopt) WAITS;

  struct Private;  // construction key

  ApiClient(const Private&, std::string base_url, std::optional<std::string> token,
            std::shared_ptr<HttpClient> http);

 private:
  void set_token(std::optional<std::string> token);

  std::string base_url_;
  std::optional<std::string> token_;
  // The token and the proxies' credentials: hidden in every text of an
  // answer or a failure.
  std::shared_ptr<const std::vector<std::string>> secrets_;
  std::optional<std::string> camera_function_id_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<const std::atomic<bool>> aborted_;  // none: never interrupted
};

// ---- template definitions ----

namespace detail {
// The HTTP library's message without the request's address: the URL and its
// parts, the host with or without its port, the local end of the connection.
std::string without_address(std::string text, const std::string& url);
// The forms in which a request's answer may quote the address it was sent
// to, as hide_secrets wants them: the address as `given` and as sent (its
// href, and without the fragment that is never sent), and its path with its
// query as the request line holds it when it goes straight to the server
// ("PUT /key?signature HTTP/1.1"; through a proxy the line holds the whole
// address). A bare "/" (or "/?") is none of them: it is every slash of a
// text.
std::vector<std::string> address_forms(std::string_view given, const Url& url);
// What is wrong with a certificate the TLS check refused, as a studio can act
// on it, from the TLS library's verify result and the HTTP library's message;
// empty when it is none of the common problems.
std::string certificate_problem(long verify_result, std::string_view library_message, bool at_proxy);
Error decode_failure(const Error& json_error, const HttpAnswer& answer);
Error refused(const HttpAnswer& answer);
}  // namespace detail

template <class T>
Result<T> read_answer(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return detail::refused(answer);
  if (!answer.body_ok) return network_error("error reading response body", {answer.body_error});
  auto r = decode_record<T>(answer.body);
  if (!r) return detail::decode_failure(r.error(), answer);
  return r;
}

template <class T>
Result<std::vector<T>> read_answer_list(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return detail::refused(answer);
  if (!answer.body_ok) return network_error("error reading response body", {answer.body_error});
  auto r = decode_record_list<T>(answer.body);
  if (!r) return detail::decode_failure(r.error(), answer);
  return r;
}

}  // namespace uc
