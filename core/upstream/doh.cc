#include "core/upstream/doh.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/base/guarded.h"

namespace brelvane {

namespace {

// Canonical texts (dotted decimal; RFC 5952 for IPv6) of the resolvers with an endpoint.
constexpr std::array<std::string_view, 12> kKnownResolvers = {
    "1.1.1.1",
    "1.0.0.1",
    "8.8.8.8",
    "8.8.4.4",
    "9.9.9.9",
    "149.112.112.112",
    "2606:4700:4700::1111",
    "2606:4700:4700::1001",
    "2001:4860:4860::8888",
    "2001:4860:4860::8844",
    "2620:fe::fe",
    "2620:fe::9",
};

constexpr long kIdleConnectionSeconds = 30;
// Streams one connection may carry at once (the server's own limit applies too); a burst beyond
// it opens another connection.
constexpr long kMaxStreamsPerConnection = 1000;
// The longest the thread sleeps with nothing to do (curl wakes it sooner for its own timers, and
// callers wake it for new lookups); each wake closes connections idle for too long.
constexpr int kIdlePollMS = 30'000;
constexpr size_t kDnsHeaderBytes = 12;

std::once_flag curlInitOnce;

void initCurl() {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deviation from "any status below 400 is a reply": the body has to answer the query, so a
// captive portal's web page counts as a failure of that upstream.
bool answersQuery(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  return reply.size() >= kDnsHeaderBytes && query.size() >= 2 && reply[0] == query[0] &&
         reply[1] == query[1] && (reply[2] & 0x80) != 0;
}

int64_t msUntil(SteadyDeadline deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

std::optional<std::string> DohEndpoint(const IPAddr& address) {
  const std::string text = address.String();
  if (std::find(kKnownResolvers.begin(), kKnownResolvers.end(), text) == kKnownResolvers.end()) {
    return std::nullopt;
  }
  if (address.Is6()) return "https://[" + text + "]/dns-query";
  return "https://" + text + "/dns-query";
}

// ---- The client thread ----

// One request and, once done, its outcome. Shared between the caller, who may give up on it,
// and the loop thread, which owns the curl handle while the exchange is active.
struct DohClient::Exchange {
  std::string url;
  std::vector<uint8_t> body;
  long timeoutMS = 0;

  DohResponse response;
  bool cut = false;  // the body went past kDohMaxReplyBytes and was cut there
  CURLcode code = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};

  Guarded<bool> done;  // set by the loop thread once the fields above are final
  std::condition_variable_any cv;
};

class DohClient::Loop {
 public:
  explicit Loop(const DohTestRoute& route) : route_(route) {
    initCurl();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
    headers_ = curl_slist_append(headers_, "content-type: application/dns-message");
    headers_ = curl_slist_append(headers_, "accept: application/dns-message");
    headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue wait over HTTP/1.1
    if (!route_.ConnectTo.empty()) {
      // "::host:port": every host and port of a URL is reached at host:port instead.
      connectTo_ = curl_slist_append(connectTo_, ("::" + route_.ConnectTo).c_str());
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~Loop() {
    thread_.request_stop();
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connectTo_);
  }

  bool submit(std::shared_ptr<Exchange> exchange) {
    {
      Locked inbox(inbox_);
      if (inbox->stopped) return false;
      inbox->incoming.push_back(std::move(exchange));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

  void cancel(std::shared_ptr<Exchange> exchange) {
    {
      Locked inbox(inbox_);
      if (inbox->stopped) return;
      inbox->cancels.push_back(std::move(exchange));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "brelvane-doh");
    while (!stop.stop_requested()) {
      std::vector<std::shared_ptr<Exchange>> added, dropped;
      {
        Locked inbox(inbox_);
        added.swap(inbox->incoming);
        dropped.swap(inbox->cancels);
      }
      for (auto& exchange : added) start(std::move(exchange));
      for (auto& exchange : dropped) drop(exchange.get());
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, kIdlePollMS, nullptr);
    }
    std::vector<std::shared_ptr<Exchange>> waiting;
    {
      Locked inbox(inbox_);
      inbox->stopped = true;
      waiting.swap(inbox->incoming);
    }
    for (auto& [raw, exchange] : active_) {
      CURL* easy = easyOf(raw);
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      waiting.push_back(exchange);
    }
    active_.clear();
    for (auto& exchange : waiting) {
      exchange->code = CURLE_ABORTED_BY_CALLBACK;
      std::snprintf(exchange->errorText, CURL_ERROR_SIZE, "the lookup client stopped");
      complete(*exchange);
    }
  }

  void start(std::shared_ptr<Exchange> exchange) {
    Exchange* ex = exchange.get();
    CURL* easy = curl_easy_init();
    if (!easy) {
      ex->code = CURLE_OUT_OF_MEMORY;
      complete(*ex);
      return;
    }
    curl_easy_setopt(easy, CURLOPT_URL, ex->url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(ex->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     ex->body.empty() ? "" : reinterpret_cast<const char*>(ex->body.data()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kDohUserAgent);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for the connection being set up rather than open another: a burst shares one.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ex->timeoutMS);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(ex->timeoutMS, kDohRequestMS));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Loop::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, ex);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->errorText);
    if (connectTo_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_);
    if (!route_.CaFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, route_.CaFile.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      curl_easy_cleanup(easy);
      ex->code = CURLE_FAILED_INIT;
      complete(*ex);
      return;
    }
    easies_[ex] = easy;
    active_.emplace(ex, std::move(exchange));
  }

  // The caller gave up: the transfer ends here (an HTTP/2 stream is reset, the connection stays).
  void drop(Exchange* ex) {
    auto it = active_.find(ex);
    if (it == active_.end()) return;
    CURL* easy = easyOf(ex);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    easies_.erase(ex);
    active_.erase(it);
  }

  void finish(CURL* easy, CURLcode code) {
    Exchange* ex = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &ex);
    auto it = active_.find(ex);
    if (it == active_.end()) return;
    std::shared_ptr<Exchange> keep = std::move(it->second);
    active_.erase(it);
    easies_.erase(ex);
    ex->code = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex->response.Status);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    complete(*ex);
  }

  static void complete(Exchange& ex) {
    *Locked(ex.done) = true;
    ex.cv.notify_all();
  }

  CURL* easyOf(Exchange* ex) { return easies_.at(ex); }

  // Keeps at most kDohMaxReplyBytes; past that the transfer stops, as a reader that closes the
  // body after its limit would.
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::vector<uint8_t>& body = ex->response.Body;
    const size_t room = kDohMaxReplyBytes - body.size();
    const size_t take = std::min(n, room);
    body.insert(body.end(), reinterpret_cast<uint8_t*>(data),
                reinterpret_cast<uint8_t*>(data) + take);
    if (n > room) {
      ex->cut = true;
      return 0;
    }
    return n;
  }

  DohTestRoute route_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connectTo_ = nullptr;

  // What callers hand to the loop thread.
  struct Inbox {
    std::vector<std::shared_ptr<Exchange>> incoming;
    std::vector<std::shared_ptr<Exchange>> cancels;
    bool stopped = false;
  };
  Guarded<Inbox> inbox_;

  // Loop thread only.
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> active_;
  std::unordered_map<Exchange*, CURL*> easies_;

  std::jthread thread_;  // last: starts once everything above exists
};

DohClient::DohClient(DohTestRoute route) : loop_(std::make_unique<Loop>(route)) {}

DohClient::~DohClient() = default;

DohClient& DohClient::Shared() {
  // Kept until the process ends: lookups may still run on other threads during exit.
  static DohClient* client = new DohClient();
  return *client;
}

Result<DohResponse> DohClient::Send(std::stop_token stop, SteadyDeadline deadline,
                                    const std::string& url, std::span<const uint8_t> body) {
  const int64_t left = msUntil(deadline);
  if (stop.stop_requested()) return Fail(ErrorKind::Cancelled, "the lookup was cancelled");
  if (left <= 0) return Fail(ErrorKind::Upstream, "the lookup's deadline passed");
  auto exchange = std::make_shared<Exchange>();
  exchange->url = url;
  exchange->body.assign(body.begin(), body.end());
  exchange->timeoutMS = static_cast<long>(std::min<int64_t>(kDohRequestMS, left));
  if (!loop_->submit(exchange)) return Fail(ErrorKind::Cancelled, "the lookup client stopped");
  {
    Locked done(exchange->done);
    exchange->cv.wait_until(done.guard(), stop, deadline, [&] { return *done; });
    if (!*done) {
      done.Unlock();
      loop_->cancel(exchange);
      if (stop.stop_requested()) return Fail(ErrorKind::Cancelled, "the lookup was cancelled");
      return Fail(ErrorKind::Upstream, "the lookup's deadline passed");
    }
  }
  Exchange& ex = *exchange;
  if (ex.code == CURLE_OK || ex.cut) return std::move(ex.response);
  if (ex.response.Status != 0) {
    // The response began but its body broke off.
    ex.response.BodyFailed = true;
    return std::move(ex.response);
  }
  return Fail(ErrorKind::Upstream, ex.errorText[0] != '\0'
                                       ? std::string(ex.errorText)
                                       : std::string(curl_easy_strerror(ex.code)));
}

// ---- The health state ----

Doh::Doh(DohOptions options)
    : clock_(options.clock ? *options.clock : SystemClock()),
      ownClient_(options.testRoute.empty() ? nullptr
                                           : std::make_unique<DohClient>(options.testRoute)) {}

DohClient& Doh::client() {
  return ownClient_ ? *ownClient_ : DohClient::Shared();
}

bool Doh::IsFailing() const {
  const int64_t now = clock_.NowMS();
  return now < ClampedEnd(downUntil_, kDohRestMS, now);
}

Result<DohResponse> Doh::post(std::stop_token stop, SteadyDeadline deadline, const std::string& url,
                              std::span<const uint8_t> body) {
  Result<DohResponse> response = client().Send(stop, deadline, url, body);
  if (response.ok()) return response;
  // One more attempt after a failure to send (no connection, TLS, the time limit, a reset),
  // while the caller still waits.
  if (stop.stop_requested() || msUntil(deadline) <= 0) return response;
  return client().Send(stop, deadline, url, body);
}

std::optional<std::vector<uint8_t>> Doh::Query(std::stop_token stop, SteadyDeadline deadline,
                                               std::span<const uint8_t> query,
                                               std::span<const IPAddr> upstreams) {
  if (IsFailing()) return std::nullopt;
  bool tried = false;
  for (const IPAddr& upstream : upstreams) {
    std::optional<std::string> url = DohEndpoint(upstream);
    if (!url) continue;
    Result<DohResponse> response = post(stop, deadline, *url, query);
    if (!response.ok() || response->BodyFailed || response->Status >= 400 ||
        !answersQuery(query, response->Body)) {
      tried = true;
      continue;
    }
    lastOK_.store(true);
    return std::move(response->Body);
  }
  if (tried) {
    lastOK_.store(false);
    downUntil_.store(clock_.NowMS() + kDohRestMS);
  }
  return std::nullopt;
}

}  // namespace brelvane
