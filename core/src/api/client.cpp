#include "core/api/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <regex>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "common/drives.hpp"
#include "common/text.hpp"
#include "core/api/proxy.hpp"
#include "core/api/secrets.hpp"
#include "trusted_roots.hpp"

namespace uc {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- process set-up ----

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// ---- error texts ----

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_display(int status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

Error http_error(int status, std::string detail) {
  std::string text = status_display(status) + ": " + detail;
  return Error::http(status, std::move(detail), std::move(text));
}

Error network_error(const std::string& client_error, const std::vector<std::string>& causes) {
  // One message, causes and all: a queue row shows an error's message, a
  // command its whole chain, and each must give the reason, and once.
  std::string text = "network error: " + client_error;
  for (const auto& c : causes)
    if (!c.empty()) text += ": " + c;
  return Error(std::move(text), ErrorKind::Network);
}

Result<ErrorOut> parse_error_out(std::string_view body) { return decode_record<ErrorOut>(body); }

std::string error_detail(std::string_view body_text) {
  auto out = parse_error_out(body_text);
  if (!out) return std::string(body_text);
  if (out->detail.is_string()) return out->detail.get<std::string>();
  return dump_json_sorted(out->detail);
}

std::string shown_detail(std::string_view text, const std::vector<std::string>& secrets) {
  // Hidden before the cut, so that no secret is cut short of being found.
  return std::string(first_chars(hide_secrets(one_line(text), secrets), kDetailChars));
}

namespace detail {

std::string without_address(std::string text, const std::string& url) {
  auto erase_all = [&](const std::string& needle) {
    if (needle.size() < 4) return;
    for (size_t pos; (pos = text.find(needle)) != std::string::npos;) text.erase(pos, needle.size());
  };
  erase_all(url);
  auto scheme_end = url.find("://");
  if (scheme_end != std::string::npos) erase_all(url.substr(scheme_end + 3));
  auto q = url.find('?');
  if (q != std::string::npos) erase_all(url.substr(q));
  auto slash = scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
  if (slash != std::string::npos) erase_all(url.substr(slash));

  // The library names the host and port on its own too ("Failed to connect
  // to 10.0.0.5 port 9000 after 3 ms", "Could not resolve host: x",
  // "target host name 'x'"), and sometimes the local end ("from 10.0.0.2
  // port 51234"). Each becomes "the server" (the host name checked against a
  // certificate "the server's host name", so that the sentence stays whole);
  // the local end goes.
  static const std::regex target_name(R"(target host name '[^']*')");
  text = std::regex_replace(text, target_name, "the server's host name");
  static const std::regex local_end(R"( from \S+ port \d+)");
  static const std::regex host_port(R"((\[[0-9A-Fa-f:.]+\]|[0-9A-Fa-f]*:[0-9A-Fa-f:.]+|[A-Za-z0-9._~%-]+) port \d+)");
  text = std::regex_replace(text, local_end, "");
  text = std::regex_replace(text, host_port, "the server");
  if (auto parsed = Url::parse(url); parsed.ok() && parsed->host() && !parsed->host()->empty()) {
    std::vector<std::string> names = {*parsed->host()};
    const std::string& h = names.front();
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') names.push_back(h.substr(1, h.size() - 2));
    auto name_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
             c == '[' || c == ']' || static_cast<unsigned char>(c) >= 0x80;
    };
    for (const auto& name : names) {
      if (name.size() < 3) continue;  // too short to tell from a word of the message
      for (size_t pos = 0; (pos = text.find(name, pos)) != std::string::npos;) {
        size_t end = pos + name.size();
        bool whole = (pos == 0 || !name_char(text[pos - 1])) && (end == text.size() || !name_char(text[end]) ||
                                                                 text[end] == ':' || text[end] == '.');
        if (!whole) {
          pos = end;
          continue;
        }
        // "host:port" goes with its port.
        if (end < text.size() && text[end] == ':') {
          size_t d = end + 1;
          while (d < text.size() && std::isdigit(static_cast<unsigned char>(text[d]))) ++d;
          if (d > end + 1) end = d;
        }
        text.replace(pos, end - pos, "the server");
        pos += std::string("the server").size();
      }
    }
  }
  for (const std::string quoted : {"'the server'", "\"the server\""})
    for (size_t pos; (pos = text.find(quoted)) != std::string::npos;) text.replace(pos, quoted.size(), "the server");
  // Tidy what the removal may leave behind, such as "URL ''".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

std::vector<std::string> address_forms(std::string_view given, const Url& url) {
  std::vector<std::string> forms = {std::string(given), url.href()};
  std::string sent = url.href();
  if (url.fragment()) sent.resize(sent.size() - 1 - url.fragment()->size());
  forms.push_back(std::move(sent));
  if (!url.has_opaque_path()) {
    std::string target = url.pathname();
    if (url.query()) target += "?" + *url.query();
    if (target != "/" && target != "/?") forms.push_back(std::move(target));
  }
  return secret_list(std::move(forms));
}

std::string certificate_problem(long verify_result, std::string_view library_message, bool at_proxy) {
  const std::string whose = at_proxy ? "The proxy's certificate" : "The server's certificate";
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return whose + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return whose + " is not valid yet; check this computer's date and time";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return whose + " was issued by an authority this computer does not trust";
    default:
      break;
  }
  // The library checks the name itself, before it takes the TLS library's
  // result (which then stays "unspecified"): "no alternative certificate
  // subject name matches target host name ...", "certificate subject name
  // ... does not match target host name ...".
  if (library_message.find("target host name") != std::string_view::npos) return whose + " is for another name";
  return "";
}

namespace {
const std::vector<std::string>& secrets_of(const HttpAnswer& answer) {
  static const std::vector<std::string> none;
  return answer.secrets ? *answer.secrets : none;
}
}  // namespace

Error decode_failure(const Error& json_error, const HttpAnswer& answer) {
  // The JSON reader quotes the start of a value it did not expect.
  return network_error("error decoding response body", {hide_secrets(json_error.text(), secrets_of(answer))});
}

Error refused(const HttpAnswer& answer) {
  if (!answer.body_ok) return http_error(answer.status, "");
  return http_error(answer.status, shown_detail(error_detail(lossy_utf8(answer.body)), secrets_of(answer)));
}

}  // namespace detail

Result<CameraSession> read_camera_session(const HttpAnswer& answer) {
  return read_answer<CameraSession>(answer);
}

// ---- the HTTP client ----

namespace {

// A header value must not hold control characters (tab aside): a line break
// would start a header of the caller's choosing.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string display_path(const std::string& path) { return lossy_utf8(path); }

// The scheme, host and port of an address: the part a connection is for.
std::string_view origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  return url.substr(0, url.find('/', scheme_end + 3));
}

}  // namespace

class HttpClient {
 public:
  struct Config {
    HttpLimits limits;
    size_t max_answer_bytes = kMaxAnswerBytes;
    std::vector<std::string> ca_files{kCaBundle};  // tests add a test CA
    ProxySettings proxies;
  };

  explicit HttpClient(Config cfg) : cfg_(std::move(cfg)), share_(curl_share_init()) {
    if (!share_) return;
    // Every handle of the client resumes the TLS sessions of the others, so
    // a second connection to a server needs no full handshake. Connections
    // themselves stay with their handle: the library does not support one
    // connection cache used by threads side by side.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~HttpClient() {
    for (const auto& p : idle_) curl_easy_cleanup(p.handle);
    if (share_) curl_share_cleanup(share_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Config& config() const { return cfg_; }

  // A handle with the servers it has spoken to, the latest first.
  struct Pooled {
    CURL* handle = nullptr;
    std::vector<std::string> origins;
  };

  // One handle per request; a handle is never on two threads at once. Idle
  // handles keep their connections open for the next request, which gets
  // the handle that last spoke to its server, or a new one: the engine
  // thread's calls to the service and the workers' PUTs to the storage
  // would otherwise take each other's handles and open connections (with
  // their handshakes) that another idle handle already has.
  Pooled checkout(std::string_view origin) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Pooled& p) {
        return std::find(p.origins.begin(), p.origins.end(), origin) != p.origins.end();
      });
      if (it != idle_.rend()) {
        Pooled p = std::move(*it);
        idle_.erase(std::prev(it.base()));
        return p;
      }
    }
    Pooled p{curl_easy_init(), {}};
    if (p.handle && share_) curl_easy_setopt(p.handle, CURLOPT_SHARE, share_);
    return p;
  }
  void checkin(Pooled p, std::string_view origin) {
    curl_easy_reset(p.handle);  // keeps the live connections and the share
    std::erase(p.origins, origin);
    p.origins.insert(p.origins.begin(), std::string(origin));
    if (p.origins.size() > kOriginsPerHandle) p.origins.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(p));
    if (idle_.size() > kMaxIdle) {
      curl_easy_cleanup(idle_.front().handle);  // the longest unused
      idle_.erase(idle_.begin());
    }
  }

  // The parsed roots, for every TLS connection of this client.
  Result<detail::RootStore> roots() {
    std::lock_guard<std::mutex> lock(roots_mu_);
    if (!roots_) roots_ = TRY(detail::trusted_roots(cfg_.ca_files));
    return roots_;
  }

 private:
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->share_mu_[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->share_mu_[data].unlock();
  }

  static constexpr size_t kMaxIdle = 16;
  // The connections a handle keeps by default.
  static constexpr size_t kOriginsPerHandle = 5;
  Config cfg_;
  CURLSH* share_;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::vector<Pooled> idle_;
  std::mutex roots_mu_;
  detail::RootStore roots_;
};

namespace {

struct Transfer {
  // Request.
  std::string url;
  const HttpClient::Config* cfg = nullptr;
  std::optional<milliseconds> total_limit;
  size_t answer_limit = kMaxAnswerBytes;
  bool keep_prefix_only = false;  // PUT: keep the start of the answer, drop the rest
  // PUT body.
  int fd = -1;
  const std::string* drive = nullptr;  // the file's drive, which each read is a call to
  uint64_t remaining = 0;
  std::atomic<uint64_t>* counter = nullptr;
  std::string read_error;
  // Set by abort_all: the progress callback ends the transfer.
  const std::atomic<bool>* aborted = nullptr;
  bool was_aborted = false;
  // Answer.
  bool head_done = false;
  Clock::time_point started, head_done_at;
  bool timed_out = false;
  bool over_limit = false;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* handle = nullptr;
  HttpClient* http = nullptr;
  // Why the root certificates could not be handed to the connection: the
  // library itself knows only that its callback failed.
  std::optional<std::string> roots_error;
  // The proxy of the request, if any.
  const Result<Proxy>* proxy = nullptr;
  // The client's secrets (secret_list order), hidden in every text.
  std::shared_ptr<const std::vector<std::string>> secrets;
};

// Given to the library in place of a proxy setting that cannot be used: the
// library still decides by NO_PROXY whether the request goes through a
// proxy at all, and if it does, fails on this before connecting anywhere.
constexpr const char* kUnusableProxy = "unusable-proxy-setting://0.0.0.0:1";

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !t->head_done) {
      t->head_done = true;
      t->head_done_at = Clock::now();
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->answer_limit) {
    if (t->keep_prefix_only) {
      t->body.append(data, t->answer_limit - t->body.size());
      return len;
    }
    t->over_limit = true;
    return 0;  // aborts the transfer: the answer counts as unreadable
  }
  t->body.append(data, len);
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = size * n;
  if (t->remaining == 0) return 0;
  if (want > t->remaining) want = static_cast<size_t>(t->remaining);
  ssize_t got;
  int err = 0;
  {
    drives::Op op(*t->drive);
    do {
      got = ::read(t->fd, buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) err = errno;
  }
  if (got < 0) {
    t->read_error = os_error_text(err);
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    // The file ended before the declared size: stop rather than leave the
    // server waiting for bytes that never come.
    t->read_error = "the file ended before its queued size";
    return CURL_READFUNC_ABORT;
  }
  // A read can outlast the stop of its upload (a share or a card reader
  // that stopped answering): what it brings back is not sent.
  if (t->aborted && t->aborted->load()) {
    t->was_aborted = true;
    return CURL_READFUNC_ABORT;
  }
  t->remaining -= static_cast<uint64_t>(got);
  if (t->counter) t->counter->fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
  return static_cast<size_t>(got);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->aborted && t->aborted->load()) {
    t->was_aborted = true;
    return 1;
  }
  if (t->total_limit) return 0;  // bounded by the library's own whole-transfer limit
  auto now = Clock::now();
  auto limit = t->cfg->limits.request;
  if (!t->head_done ? now - t->started > limit : now - t->head_done_at > limit) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Called for each new TLS connection, before its handshake.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto roots = t->http->roots();
  if (!roots) {
    t->roots_error = roots.error().text();
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->get());
  return CURLE_OK;
}

std::string seconds_text(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// Runs one transfer on a pooled handle. `setup` adds the method and body.
template <class Setup>
Result<HttpAnswer> perform(HttpClient& http, Transfer& t, curl_slist* headers, Setup setup) {
  const auto& cfg = http.config();
  const std::string_view origin = origin_of(t.url);
  HttpClient::Pooled pooled = http.checkout(origin);
  CURL* h = pooled.handle;
  if (!h) return network_error("error building the request", {"the HTTP library could not start a request"});
  t.handle = h;
  t.http = &http;
  t.cfg = &cfg;
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.limits.connect.count()));
  if (t.total_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total_limit->count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the client's parsed store (on_ssl_ctx), not from a
  // file the library would parse again for each connection.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  // Proxies from the environment in either case (the library alone reads
  // http_proxy only in lower case); an empty proxy means a direct
  // connection. The address holds no credential: they go apart, decoded.
  bool https = t.url.rfind("https:", 0) == 0;
  const auto& proxy = https ? cfg.proxies.https : cfg.proxies.http;
  t.proxy = proxy ? &*proxy : nullptr;
  std::string proxy_address;
  if (t.proxy && t.proxy->ok()) {
    const Proxy& p = **t.proxy;
    proxy_address = p.address();
    if (p.has_credentials()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, p.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
  } else if (t.proxy) {
    proxy_address = kUnusableProxy;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_address.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, cfg.proxies.no_proxy ? cfg.proxies.no_proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  setup(h);

  t.started = Clock::now();
  if (t.aborted && t.aborted->load()) {
    http.checkin(std::move(pooled), origin);
    return network_error("aborted", {"the upload was stopped"});
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0, connect_status = 0, verify_result = X509_V_OK, proxy_verify_result = X509_V_OK;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  curl_easy_getinfo(h, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_verify_result);
  http.checkin(std::move(pooled), origin);
  const Proxy* used_proxy = t.proxy && t.proxy->ok() ? &**t.proxy : nullptr;
  std::string lib_detail = t.errbuf;
  if (used_proxy) lib_detail = without_proxy(lib_detail, *used_proxy);
  lib_detail = detail::without_address(lib_detail, t.url);

  // A refused certificate in words a studio can act on: the check that
  // failed, from the TLS library's result (the library's own message names
  // it in the TLS library's terms, or quotes the host it compared).
  auto certificate_text = [&]() -> std::string {
    if (rc != CURLE_PEER_FAILED_VERIFICATION) return "";
    bool at_proxy = false;
    if (used_proxy && used_proxy->scheme == "https") {
      std::string host = used_proxy->host;
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      at_proxy = proxy_verify_result != X509_V_OK ||
                 std::string_view(t.errbuf).find("target host name '" + host + "'") != std::string_view::npos;
    }
    return detail::certificate_problem(at_proxy ? proxy_verify_result : verify_result, t.errbuf, at_proxy);
  };

  // The library's error buffer says what failed in particular (which check
  // of a certificate, which system call, which limit) and often ends with
  // its code's text, which names only the kind of failure ("SSL peer
  // certificate or SSH remote key was not OK" for every refused
  // certificate): the buffer is the text when it has one.
  auto failure_text = [&]() -> std::pair<std::string, std::string> {
    if (t.was_aborted) return {"aborted", "the upload was stopped"};
    if (t.roots_error) return {*t.roots_error, ""};
    if (t.proxy && !t.proxy->ok() && std::string_view(t.errbuf).find(kUnusableProxy) != std::string_view::npos)
      return {t.proxy->error().message(), ""};
    if (used_proxy && connect_status == 407) return {proxy_auth_refused_text(*used_proxy), ""};
    if (auto cert = certificate_text(); !cert.empty()) return {cert, ""};
    if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
      std::string limit = t.total_limit ? seconds_text(*t.total_limit) : seconds_text(cfg.limits.request);
      if (rc == CURLE_OPERATION_TIMEDOUT && !lib_detail.empty()) return {lib_detail, ""};
      return {"operation timed out", "no answer within " + limit};
    }
    if (!t.read_error.empty()) return {"error sending request body", "read file: " + t.read_error};
    if (t.over_limit)
      return {"error reading response body",
              "the answer is longer than " + std::to_string(t.answer_limit) + " bytes"};
    if (!lib_detail.empty()) return {lib_detail, ""};
    return {curl_easy_strerror(rc), ""};
  };

  // The library's words may quote what it was given.
  auto hidden = [&](const std::string& text) { return t.secrets ? hide_secrets(text, *t.secrets) : text; };

  if (t.head_done && status >= 200) {
    HttpAnswer answer;
    answer.status = static_cast<int>(status);
    answer.body = std::move(t.body);
    answer.secrets = t.secrets;
    if (rc != CURLE_OK) {
      auto [what, why] = failure_text();
      answer.body_ok = false;
      // Read later as "error reading response body: {body_error}": do not say it twice.
      if (what == "error reading response body") answer.body_error = hidden(why);
      else answer.body_error = hidden(why.empty() ? what : what + ": " + why);
      answer.body.clear();
    }
    return answer;
  }
  if (rc == CURLE_OK) {
    // A transfer that ended without a final head (cannot normally happen).
    return network_error("error receiving the answer", {"no status line"});
  }
  auto [what, why] = failure_text();
  return network_error(hidden(what), {hidden(why)});
}

}  // namespace

// ---- ApiClient ----

struct ApiClient::Private {};

ApiClient::ApiClient(const Private&, std::string base_url, std::optional<std::string> token,
                     std::shared_ptr<HttpClient> http)
    : base_url_(std::move(base_url)), http_(std::move(http)) {
  set_token(std::move(token));
}

void ApiClient::set_token(std::optional<std::string> token) {
  token_ = std::move(token);
  // The token as the header sends it; the proxies' credentials in every
  // form, whichever proxy a request goes through.
  std::vector<std::string> forms;
  if (token_) forms.push_back(*token_);
  for (const auto* proxy : {&http_->config().proxies.http, &http_->config().proxies.https})
    if (*proxy && (*proxy)->ok()) forms.insert(forms.end(), (**proxy)->secrets.begin(), (**proxy)->secrets.end());
  secrets_ = std::make_shared<const std::vector<std::string>>(secret_list(std::move(forms)));
}

namespace {

Result<std::shared_ptr<HttpClient>> build_http(const HttpTestOptions* test) {
  http_global_init();
  HttpClient::Config cfg;
  if (test) {
    cfg.limits = test->limits;
    cfg.max_answer_bytes = test->max_answer_bytes;
    cfg.ca_files = {test->ca_bundle};
    if (!test->extra_ca_file.empty()) cfg.ca_files.push_back(test->extra_ca_file);
  }
  cfg.proxies = proxy_settings_from_environment();
  // Checks that the library can start a request at all.
  CURL* probe = curl_easy_init();
  if (!probe) return Error("the HTTP library could not be initialised").context("build http client");
  // The roots are handed to OpenSSL itself (on_ssl_ctx).
  bool openssl = curl_easy_setopt(probe, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK;
  curl_easy_cleanup(probe);
  if (!openssl) return Error("the HTTP library does not use OpenSSL").context("build http client");
  auto http = std::make_shared<HttpClient>(std::move(cfg));
  // A test CA that cannot be read fails here, as the shipped roots would
  // at their first connection.
  if (test && !test->extra_ca_file.empty()) TRY_VOID(http->roots().context("build http client"));
  return http;
}

Result<std::shared_ptr<ApiClient>> create_client(std::string_view address, std::optional<std::string> token,
                                                 const HttpTestOptions* test) {
  std::string base = TRY(normalize_api_origin(address));
  auto http = TRY(build_http(test));
  return std::make_shared<ApiClient>(ApiClient::Private{}, std::move(base), std::move(token), std::move(http));
}

// Percent-encodes every byte but the unreserved ones, so the id stays one
// path segment whatever it holds.
std::string encode_segment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

}  // namespace

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string_view address, std::optional<std::string> token) {
  return create_client(address, std::move(token), nullptr);
}

Result<std::shared_ptr<ApiClient>> ApiClient::create_for_tests(std::string_view address,
                                                               std::optional<std::string> token,
                                                               const HttpTestOptions& options) {
  return create_client(address, std::move(token), &options);
}

std::shared_ptr<ApiClient> ApiClient::with_token(std::optional<std::string> token) const {
  auto copy = std::make_shared<ApiClient>(*this);
  copy->set_token(std::move(token));
  return copy;
}

std::shared_ptr<UploadApi> ApiClient::abortable(std::shared_ptr<const std::atomic<bool>> stop) {
  auto copy = std::make_shared<ApiClient>(*this);
  copy->aborted_ = std::move(stop);
  return copy;
}

Result<HttpAnswer> ApiClient::send_json(const char* method, const std::string& path, const Json* body,
                                        std::optional<milliseconds> total_limit) {
  SlistGuard headers;
  if (token_) {
    if (!valid_header_value(*token_))
      return network_error("error building the request", {"the bearer token is not a valid header value"});
    headers.add("Authorization: Bearer " + *token_);
  }
  std::string text;
  if (body) {
    text = dump_json_sorted(*body);
    headers.add("Content-Type: application/json");
  }
  headers.add("Expect:");
  Transfer t;
  t.aborted = aborted_.get();
  t.secrets = secrets_;
  t.url = base_url_ + path;
  t.total_limit = total_limit;
  t.answer_limit = http_->config().max_answer_bytes;
  std::string verb = method;
  return perform(*http_, t, headers.list, [&](CURL* h) {
    if (verb == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
      if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
  });
}

Result<OtpRequestOut> ApiClient::request_otp(const std::string& phone) {
  Json body = {{"phone", phone}};
  auto answer = TRY(send_json("POST", "/auth/otp/request", &body));
  return read_answer<OtpRequestOut>(answer);
}

Result<OtpVerifyOut> ApiClient::verify_otp(const std::string& code, const std::string& phone) {
  Json body = {{"code", code}, {"phone", phone}};
  auto answer = TRY(send_json("POST", "/auth/otp/verify", &body));
  return read_answer<OtpVerifyOut>(answer);
}

Result<TokenOut> ApiClient::select_company(const std::string& company_id, const std::string& selection_token) {
  Json body = {{"company_id", company_id}, {"selection_token", selection_token}};
  auto answer = TRY(send_json("POST", "/auth/select-company", &body));
  return read_answer<TokenOut>(answer);
}

Result<MeOut> ApiClient::me() {
  auto answer = TRY(send_json("GET", "/me", nullptr));
  return read_answer<MeOut>(answer);
}

Result<std::vector<WeddingOut>> ApiClient::weddings() {
  auto answer = TRY(send_json("GET", "/weddings", nullptr));
  return read_answer_list<WeddingOut>(answer);
}

Result<std::vector<AssignmentOut>> ApiClient::my_assignments() {
  auto answer = TRY(send_json("GET", "/my-assignments", nullptr));
  return read_answer_list<AssignmentOut>(answer);
}

Result<CameraPaired> ApiClient::pair_camera(const std::string& pairing_code, const std::string& device_name) {
  Json body = {{"device_name", device_name}, {"pairing_code", pairing_code}};
  auto answer = TRY(send_json("POST", "/camera/pair", &body));
  return read_answer<CameraPaired>(answer);
}

Result<CameraSession> ApiClient::camera_session() {
  auto answer = TRY(send_json("GET", "/camera/session", nullptr));
  return read_camera_session(answer);
}

Result<CameraSession> ApiClient::heartbeat(const std::string& state, bool folder_ready, uint64_t queued) {
  Json body = {{"folder_ready", folder_ready}, {"queued", queued}, {"state", state}};
  auto answer = TRY(send_json("POST", "/camera/heartbeat", &body, http_->config().limits.heartbeat));
  return read_camera_session(answer);
}

Result<std::vector<UploadSlot>> ApiClient::reserve(const std::string& function_id,
                                                   const std::vector<ReserveItem>& items) {
  std::string path;
  if (camera_function_id_) {
    if (function_id != *camera_function_id_) return Error(kCameraOtherFunction, ErrorKind::Other);
    path = "/camera/uploads";
  } else {
    if (function_id.empty() || function_id == "." || function_id == "..")
      return Error("invalid function id for an upload reservation", ErrorKind::Other);
    path = "/functions/" + encode_segment(function_id) + "/uploads";
  }
  Json files = Json::array();
  for (const auto& item : items) {
    files.push_back({{"content_type", item.content_type}, {"filename", item.filename}, {"size_bytes", item.size_bytes}});
  }
  Json body = {{"files", std::move(files)}};
  auto answer = TRY(send_json("POST", path, &body));
  return read_answer_list<UploadSlot>(answer);
}

Result<CompleteOut> ApiClient::complete(const std::vector<std::string>& photo_ids) {
  std::string path = camera_function_id_ ? "/camera/uploads/complete" : "/uploads/complete";
  Json body = {{"photo_ids", photo_ids}};
  auto answer = TRY(send_json("POST", path, &body));
  return read_answer<CompleteOut>(answer);
}

Status ApiClient::put(const std::string& upload_url, const std::string& path, const std::string& content_type,
                      uint64_t size, std::shared_ptr<std::atomic<uint64_t>> counter) {
  // Each call that reaches the file's drive (the open, the look at its
  // size, every read and the close) is known as one while it lasts, so that
  // a drive that stops answering is seen as such (common/drives.hpp).
  const std::string drive = drives::drive_of(path);
  // O_NONBLOCK: a FIFO put in the file's place must not hang the worker.
  int fd = -1;
  int err = 0;
  {
    drives::Op op(drive);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) err = errno;
  }
  if (fd < 0) return Error("open " + display_path(path) + ": " + os_error_text(err), ErrorKind::Other);
  struct FdGuard {
    int fd;
    const std::string& drive;
    ~FdGuard() {
      drives::Op op(drive);
      ::close(fd);
    }
  } guard{fd, drive};
  struct stat st {};
  {
    drives::Op op(drive);
    if (::fstat(fd, &st) != 0) err = errno;
  }
  if (err != 0) return Error(os_error_text(err), ErrorKind::Other);
  if (static_cast<uint64_t>(st.st_size) != size) return Error(kSourceChanged, ErrorKind::Other);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // The slot address is used as given, but only over http or https: any
  // other scheme (file: would write a local file) is refused unsent.
  auto url = Url::parse(upload_url);
  if (!url) return network_error("error building the request", {"invalid upload address: " + url.error().text()});
  if (url->scheme() != "http" && url->scheme() != "https")
    return network_error("error building the request", {"upload address scheme is not http or https"});
  if (!valid_header_value(content_type))
    return network_error("error building the request", {"the content type is not a valid header value"});

  // A storage or a filtering proxy that refuses the transfer may quote the
  // request, and with it the signed address: a secret like the client's own.
  std::vector<std::string> secrets = *secrets_;
  for (auto& form : detail::address_forms(upload_url, *url)) secrets.push_back(std::move(form));

  SlistGuard headers;
  headers.add("Content-Type: " + content_type);
  headers.add("Expect:");
  Transfer t;
  t.aborted = aborted_.get();
  t.secrets = std::make_shared<const std::vector<std::string>>(secret_list(std::move(secrets)));
  t.url = url->href();
  t.answer_limit = 64 * 1024;
  t.keep_prefix_only = true;
  t.fd = fd;
  t.drive = &drive;
  t.remaining = size;
  t.counter = counter.get();
  auto answer = TRY(perform(*http_, t, headers.list, [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  }));
  if (answer.status >= 200 && answer.status <= 299) return {};
  // The storage's own words, not the service's error rule.
  std::string detail;
  if (answer.body_ok) detail = shown_detail(lossy_utf8(answer.body), *t.secrets);
  return http_error(answer.status, std::move(detail));
}

}  // namespace uc
