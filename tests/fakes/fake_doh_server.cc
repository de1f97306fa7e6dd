/*
 * Runs a loopback TLS server that speaks HTTP/2 and answers each request with whatever reply the
 * test's handler returns. The constructor loads the test CA's certificate, binds a free loopback
 * port and starts an accept thread. Each accepted socket gets a worker running serve, which feeds
 * decrypted bytes into an nghttp2 server session whose callbacks fill a DohRequest per stream.
 * When a request ends, its reply is sent at once, held until its delay passes, or makes the worker
 * drop the connection. The handler, the open sockets and the workers are shared under mu_.
 */
#include "tests/fakes/fake_doh_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelvane::fakes {

using SteadyTime = std::chrono::steady_clock::time_point;

// One TLS connection speaking HTTP/2: the requests being read and the replies held back.
struct DohConnection {
  // One stream's request as it arrives, plus the reply body that readReply hands to nghttp2, with
  // sent counting the bytes already given out.
  struct Stream {
    DohRequest request;
    std::vector<uint8_t> replyBody;
    size_t sent = 0;
  };
  // A reply whose delay has not passed yet; releaseDue sends it once the steady clock reaches due.
  struct Held {
    SteadyTime due;
    int32_t stream;
    DohReply reply;
  };

  FakeDohServer* server = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  // A std::map, so a Stream's address stays valid while other streams come and go; respond passes
  // that address to nghttp2 as the body source.
  std::map<int32_t, Stream> streams;
  std::vector<Held> held;
  bool dropped = false;  // a reply asked for the connection to be closed

  DohReply answer(const DohRequest& request) { return server->answer(request); }
  void respond(int32_t id, DohReply reply);
  void releaseDue();
  bool flush();
  int msUntilNextDue() const;
};

namespace {

DohConnection* connOf(void* user) { return static_cast<DohConnection*>(user); }

// Makes an empty entry only for request HEADERS frames; onHeader and onData ignore any stream
// without one.
int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    connOf(user)->streams[frame->hd.stream_id];
  }
  return 0;
}

// Pseudo-headers fill their own fields and other names go into headers, where a repeated name
// keeps its last value.
int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
             const uint8_t* value, size_t valueLen, uint8_t, void* user) {
  auto& streams = connOf(user)->streams;
  auto it = streams.find(frame->hd.stream_id);
  if (it == streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), nameLen);
  std::string v(reinterpret_cast<const char*>(value), valueLen);
  DohRequest& req = it->second.request;
  if (n == ":authority") {
    req.authority = v;
  } else if (n == ":method") {
    req.method = v;
  } else if (n == ":path") {
    req.path = v;
  } else if (!n.empty() && n[0] != ':') {
    req.headers[n] = v;
  }
  return 0;
}

// Body chunks are appended in arrival order; chunks for an unknown stream are discarded.
int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto& streams = connOf(user)->streams;
  auto it = streams.find(id);
  if (it != streams.end()) it->second.request.body.insert(it->second.request.body.end(), data, data + len);
  return 0;
}

// A request is complete only when a HEADERS or DATA frame carries END_STREAM. drop is checked
// before delayMS, so a reply that asks for both closes the connection without being sent; a
// delayMS of 200 is held with due set 200 ms from now.
int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  DohConnection* conn = connOf(user);
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!ends) return 0;
  auto it = conn->streams.find(frame->hd.stream_id);
  if (it == conn->streams.end()) return 0;
  DohReply reply = conn->answer(it->second.request);
  if (reply.drop) {
    conn->dropped = true;
  } else if (reply.delayMS > 0) {
    conn->held.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMS),
                          frame->hd.stream_id, std::move(reply)});
  } else {
    conn->respond(frame->hd.stream_id, std::move(reply));
  }
  return 0;
}

// Because the entry goes here, respond must look the stream up again, and a held reply for a
// stream the client reset finds nothing.
int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  connOf(user)->streams.erase(id);
  return 0;
}

// Example: for a 20000-byte body and 16384-byte requests, the first call gives 16384 bytes and the
// second gives 3616 and sets EOF.
ssize_t readReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* stream = static_cast<DohConnection::Stream*>(source->ptr);
  const size_t n = std::min(length, stream->replyBody.size() - stream->sent);
  std::memcpy(buf, stream->replyBody.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->replyBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// kH2 is the length-prefixed protocol list; a client that does not offer h2 gets a fatal alert and
// the handshake fails.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
             unsigned int inLen, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kH2, sizeof kH2, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake DoH server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

}  // namespace

// Only queues the response in the session; flush writes it. An empty body passes no data provider,
// so the response carries no DATA frame.
void DohConnection::respond(int32_t id, DohReply reply) {
  auto it = streams.find(id);
  if (it == streams.end()) return;  // the client gave up on it
  Stream& stream = it->second;
  stream.replyBody = std::move(reply.body);
  const std::string status = std::to_string(reply.status);
  const std::string length = std::to_string(stream.replyBody.size());
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string type = "application/dns-message";
  nghttp2_nv headers[] = {nv(":status", status), nv("content-type", type),
                          nv("content-length", length)};
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = &readReply;
  nghttp2_submit_response(session, id, headers, 3, stream.replyBody.empty() ? nullptr : &body);
}

// stable_partition keeps the still-pending replies first, each group in its original order, so due
// replies go out in the order they were held.
void DohConnection::releaseDue() {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto due = std::stable_partition(held.begin(), held.end(),
                                   [&](const Held& h) { return h.due > now; });
  std::vector<Held> ready(std::make_move_iterator(due), std::make_move_iterator(held.end()));
  held.erase(due, held.end());
  for (Held& h : ready) respond(h.stream, std::move(h.reply));
}

// Returns -1 when nothing is held, which poll takes as no timeout. Otherwise it gives the time to
// the earliest due plus one, so poll does not wake just before it is due: 3.4 ms left gives 3 + 1
// = 4.
int DohConnection::msUntilNextDue() const {
  if (held.empty()) return -1;
  SteadyTime next = held.front().due;
  for (const Held& h : held) next = std::min(next, h.due);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count() + 1));
}

// Drains everything nghttp2 has queued; a session error or a failed TLS write returns false and
// ends the serve loop.
bool DohConnection::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (SSL_write(ssl, data, static_cast<int>(n)) <= 0) return false;
  }
}

// Sets the top bit of byte 2, the first flags byte of a DNS message header, which marks the
// message as a response. Bodies shorter than 3 bytes come back unchanged.
DohReply EchoReply(const DohRequest& request) {
  DohReply reply;
  reply.body = request.body;
  if (reply.body.size() >= 3) reply.body[2] |= 0x80;
  return reply;
}

FakeDohServer::FakeDohServer(const TestCA& ca, Handler handler) : handler_(std::move(handler)) {
  // TLS writes to a client that has gone would otherwise end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) die("SSL_CTX_new");
  ctx_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_file(ctx, ca.CertFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
    die("loading the certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx, &selectH2, nullptr);

  // addr is zeroed, so port 0 lets the kernel choose a free port, which getsockname then reads
  // back.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    die("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

// Shutting the listener wakes the blocked accept4. Joining the acceptor means no worker is added
// afterwards. Shutting each open socket makes the workers' reads fail. The workers are joined
// outside the lock because each serve takes mu_ as it ends.
FakeDohServer::~FakeDohServer() {
  acceptor_.request_stop();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  workers.clear();  // joins
  ::close(listenFd_);
}

void FakeDohServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string FakeDohServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// The handler is copied under the lock and called outside it, so a slow handler does not block
// SetHandler; a handler set during a call takes effect from the next request.
DohReply FakeDohServer::answer(const DohRequest& request) {
  ++requests_;
  Handler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  return handler(request);
}

// A failed accept is retried unless a stop was requested.
void FakeDohServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop.stop_requested()) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// If the handshake fails or the client did not pick h2, the socket is closed without creating a
// session.
void FakeDohServer::serve(int fd) {
  pthread_setname_np(pthread_self(), "fake-doh");
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
  SSL_set_fd(ssl, fd);
  DohConnection conn;
  conn.server = this;
  conn.ssl = ssl;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  if (SSL_accept(ssl) == 1) SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &onStreamClose);
    nghttp2_session_server_new(&conn.session, callbacks, &conn);
    nghttp2_session_callbacks_del(callbacks);
    // The stream limit is raised so that many simultaneous requests on one connection are not
    // refused.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100000}};
    nghttp2_submit_settings(conn.session, NGHTTP2_FLAG_NONE, settings, 1);

    uint8_t buf[16384];
    // Each turn first sends queued output such as settings and responses; the loop ends when the
    // session wants neither to read nor to write.
    while (conn.flush()) {
      if (!nghttp2_session_want_read(conn.session) && !nghttp2_session_want_write(conn.session)) {
        break;
      }
      // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is used only
      // when that buffer is empty. A timeout or EINTR releases due replies and starts the next
      // turn.
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, conn.msUntilNextDue());
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
          conn.releaseDue();
          continue;
        }
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(conn.session, buf, static_cast<size_t>(n)) < 0) break;
      if (conn.dropped) break;
      conn.releaseDue();
    }
    nghttp2_session_del(conn.session);
  }
  SSL_free(ssl);
  // Erased and closed under the lock so the destructor never shuts down a closed or reused
  // descriptor.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace brelvane::fakes
