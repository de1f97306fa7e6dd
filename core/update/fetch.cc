/*
 * Performs the update's GET requests with curl on one shared client, following redirects by hand.
 * fetch checks each address with allowedUpdateURL and runs one request per hop, while the
 * callbacks fill a Transfer: onHeader records the status and Location of each completed head,
 * onBody keeps only a 200's body up to one byte past the cap, and onProgress aborts once the
 * Deadline is over. After each hop fetch reads that Transfer to decide whether to follow, fail or
 * return the body.
 */
#include "core/update/fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <optional>

#include "core/base/text.h"
#include "core/net/curl_transfer.h"
#include "core/update/config.h"

namespace brelvane {

namespace {

constexpr const char* kNotHttpsError = "updates must come over https: ";

// The update's one client: connections, TLS sessions and name lookups shared by its requests,
// so the archive can come over the manifest's connection.
CurlShare& updateClient() {
  // Kept until the process ends: a check may still run on its thread during exit.
  static CurlShare* client = new CurlShare();
  return *client;
}

// Shared by the three callbacks through curl's data pointer; fetch resets status, body and
// location before each hop.
struct Transfer {
  CURL* easy = nullptr;
  const Deadline* deadline = nullptr;
  size_t cap = 0;
  long status = 0;       // of the last response whose head has ended
  std::string location;  // that response's Location header, as sent
  std::string body;
  bool tooLarge = false;
};

// A status line starts a new response head, so a Location from an earlier head, such as an interim
// 1xx, is dropped. The blank line that ends a head is where the status is read, so status only
// ever describes a completed head. Returning the full size tells curl the header was taken.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->location.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->location = TrimSpace(line.substr(9));
  } else if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Only a 200's body is wanted; a redirect's or an error page's ends the transfer.
  if (t->status != 200) return 0;
  // At most cap + 1 bytes are ever held. With cap 10, 8 bytes held and 5 arriving, room is 3, the
  // body reaches 11 and the transfer stops as too large; a body of exactly 10 bytes is kept whole.
  const size_t room = t->cap + 1 - t->body.size();
  t->body.append(data, std::min(n, room));
  if (t->body.size() > t->cap) {
    t->tooLarge = true;
    // Returning less than was offered makes curl end with CURLE_WRITE_ERROR, which fetch tells
    // apart from a declined body through tooLarge.
    return 0;
  }
  return n;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which fetch reports as
// cancelled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->deadline->over() ? 1 : 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect's target, resolved against the address that answered; nullopt when it does not
// parse.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  // The NUL check is needed because c_str would cut the text short. CURLU_NON_SUPPORT_SCHEME lets
  // a target with another scheme parse, so allowedUpdateURL refuses it and the error shows the
  // resolved address.
  CurlUrl url(curl_url());
  if (!url || location.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  CurlText owned(text);
  return std::string(owned.get());
}

// The time left in whole milliseconds, clamped to 1..600000. With 2.5 s left a hop gets 2500 ms,
// and a passed deadline gives 1 rather than 0, which curl would take as no limit.
long requestTimeoutMS(const Deadline& deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline.at - std::chrono::steady_clock::now())
                        .count();
  return static_cast<long>(std::clamp<int64_t>(left, 1, kUpdateRequestTimeoutMS));
}

}  // namespace

// Any NUL is refused first, since c_str would cut the address there and a different address would
// be checked than the one given.
bool allowedUpdateURL(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return false;
  CurlUrl url(curl_url());
  if (!url) return false;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) return false;
  CurlText scheme(rawScheme);
  if (std::string_view(scheme.get()) == "https") return true;
  if (std::string_view(scheme.get()) != "http") return false;
  if (curl_url_get(url.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) return false;
  CurlText host(rawHost);
  const std::string_view name = host.get();
  return name == "127.0.0.1" || name == "localhost";
}

Result<std::string> fetch(const Deadline& deadline, std::string_view address, size_t cap) {
  std::string current(address);
  if (!allowedUpdateURL(current)) return Fail(ErrorKind::Invalid, kNotHttpsError + current);

  CurlEasy easy(curl_easy_init());
  if (!easy) return Fail(ErrorKind::Other, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURL* h = easy.get();
  Transfer t;
  t.easy = h;
  t.deadline = &deadline;
  t.cap = cap;
  char errorText[CURL_ERROR_SIZE] = {};
  setCommonOptions(
      h, updateClient(), kUpdateUserAgent, errorText,
      {.onHeader = &onHeader, .onBody = &onBody, .onProgress = &onProgress, .data = &t});
  // Redirects are followed here, one hop at a time, so each address is checked before its
  // request is made.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  // redirects counts the hops already followed, so at most kUpdateMaxRedirects are followed and
  // the next redirect after that fails.
  for (int redirects = 0;; redirects++) {
    if (deadline.over())
      return Fail(ErrorKind::Cancelled, "the update took too long or was cancelled");
    t.status = 0;
    t.body.clear();
    t.location.clear();
    // Cleared so an error message from an earlier hop is not reported for this one.
    errorText[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    // Recomputed for each hop so the whole chain stays inside the deadline, while no single
    // request runs past 600 s.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, requestTimeoutMS(deadline));
    const CURLcode rc = curl_easy_perform(h);
    if (t.tooLarge) return Fail(ErrorKind::Invalid, kTooLargeUpdateError);
    // A status of 0 means no complete response head arrived. CURLE_WRITE_ERROR with a status is
    // onBody declining a non-200 body, such as a redirect's, and the status decides below.
    if (t.status == 0 || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK)
        return Fail(ErrorKind::Cancelled, "the update took too long or was cancelled");
      return Fail(ErrorKind::Upstream,
                  errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc));
    }
    // A redirect without a Location falls through to the non-200 failure.
    if (isRedirect(t.status) && !t.location.empty()) {
      if (redirects == kUpdateMaxRedirects) {
        return Fail(ErrorKind::Upstream,
                    "stopped after " + std::to_string(kUpdateMaxRedirects) + " redirects");
      }
      std::optional<std::string> next = resolveLocation(current, t.location);
      if (!next || !allowedUpdateURL(*next)) {
        return Fail(ErrorKind::Invalid, kNotHttpsError + (next ? *next : t.location));
      }
      current = std::move(*next);
      continue;
    }
    if (t.status != 200)
      return Fail(ErrorKind::Upstream, "the update server answered " + std::to_string(t.status));
    return std::move(t.body);
  }
}

}  // namespace brelvane
