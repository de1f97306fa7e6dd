// What our HTTP clients share of libcurl: owned handles, a client's share of connections, TLS
// sessions and name lookups, and the options every transfer sets alike. What differs between the
// clients (size limits, redirects, time limits, what a header line or a body byte means) stays
// with each client.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>

#include "core/base/mutex.h"
#include "core/base/thread_annotations.h"

namespace brelvane {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// What libcurl calls a client: one share of connections, TLS sessions and name lookups, so the
// transfers of one client reuse its connections. Safe for transfers on any number of threads.
// A client keeps its share for the whole process: a transfer may still run on another thread
// during exit.
class CurlShare {
 public:
  CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  // curl takes a lock in one call and lets it go in another, which the analysis cannot follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) BV_NO_THREAD_SAFETY_ANALYSIS;
  static void unlock(CURL*, curl_lock_data data, void* self) BV_NO_THREAD_SAFETY_ANALYSIS;
  Mutex& mutexFor(curl_lock_data data);

  CURLSH* share_ = nullptr;
  // One for each kind of data the share holds; curl's own, so nothing of ours is guarded by them.
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The callbacks of one transfer, each handed the same data.
struct CurlCallbacks {
  curl_write_callback onHeader = nullptr;
  curl_write_callback onBody = nullptr;
  curl_xferinfo_callback onProgress = nullptr;  // a non-zero return stops the transfer
  void* data = nullptr;
};

// Sets what every transfer of ours sets: the client's share, no signals (transfers run on many
// threads), the user agent, http and https only, the buffer for libcurl's error text (at least
// CURL_ERROR_SIZE bytes, living as long as the transfer), and the header, body and progress
// callbacks with their data.
void setCommonOptions(CURL* easy, const CurlShare& share, const char* userAgent, char* errorText,
                      const CurlCallbacks& callbacks);

}  // namespace brelvane
