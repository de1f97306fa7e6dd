/*
 * Sets up a libcurl share whose lock and unlock callbacks find this object through the userdata
 * pointer and lock one mutex per kind of shared data. It also applies the options every easy
 * handle sets before a transfer.
 */
#include "core/net/curl_transfer.h"

namespace brelvane {

CurlShare::CurlShare() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  // USERDATA must point at this object before any transfer uses the share, since lock and unlock
  // cast it back to CurlShare.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->mutexFor(data).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->mutexFor(data).unlock();
}

Mutex& CurlShare::mutexFor(curl_lock_data data) {
  const size_t i = static_cast<size_t>(data);
  // A kind at or past the array's size falls back to the first mutex instead of indexing out of
  // range.
  return locks_[i < locks_.size() ? i : 0];
}

void setCommonOptions(CURL* easy, const CurlShare& share, const char* userAgent, char* errorText,
                      const CurlCallbacks& callbacks) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, callbacks.onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, callbacks.data);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callbacks.onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, callbacks.data);
  // Progress reports are off by default. Turning them on is what makes libcurl call onProgress,
  // whose non-zero return aborts the transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, callbacks.onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, callbacks.data);
}

}  // namespace brelvane
