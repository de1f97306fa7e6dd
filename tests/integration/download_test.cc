// List downloads against a loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/lists/lists.h"
#include "tests/fakes/http_server.h"

namespace brelvane {
namespace {

using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::HttpServer;

TEST(DownloadTest, ReturnsTheBodyAndSendsTheUserAgent) {
  std::string agent;
  HttpServer server([&](const HttpRequest& req) {
    // at() is reached only when the header is present; an absent header leaves the agent empty, so
    // the check below fails instead of the handler throwing.
    agent = req.headers.count("user-agent") ? req.headers.at("user-agent") : "";
    return HttpReply{.body = "0.0.0.0 ads.example\n\xFF\xFE tail\n"};
  });
  Result<std::string> got = Download({}, server.url("/hosts"));
  ASSERT_TRUE(got.ok()) << got.error();
  // The two bytes 0xFF 0xFE are not valid UTF-8, and the expected body holds one U+FFFD
  // replacement character (EF BF BD) in their place, so the whole invalid run becomes one
  // character.
  EXPECT_EQ(*got, "0.0.0.0 ads.example\n\xEF\xBF\xBD tail\n");
  EXPECT_EQ(agent, "Brelvane/0.1");
}

TEST(DownloadTest, StatusErrorsNameTheStatus) {
  // A fresh server per status; every one of these must become an Upstream error whose message
  // carries the number.
  for (int status : {400, 404, 500, 503}) {
    HttpServer server([&](const HttpRequest&) { return HttpReply{.status = status, .body = "x"}; });
    Result<std::string> got = Download({}, server.url("/list"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Could not download the list: HTTP status " + std::to_string(status));
    EXPECT_EQ(got.kind(), ErrorKind::Upstream);
  }
}

TEST(DownloadTest, NoServerIsASendError) {
  uint16_t port;
  {
    HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    port = gone.port();
  }
  Result<std::string> got = Download({}, "http://127.0.0.1:" + std::to_string(port) + "/list");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("Could not download the list: ")) << got.error();
  EXPECT_EQ(got.kind(), ErrorKind::Upstream);
}

// A body of exactly kListSizeCap bytes passes, and adding one byte makes it fail, which pins the
// limit to the byte.
TEST(DownloadTest, TheSizeCapIsExact) {
  const std::string atCap(kListSizeCap, 'a');
  {
    HttpServer server([&](const HttpRequest&) { return HttpReply{.body = atCap}; });
    Result<std::string> got = Download({}, server.url("/big"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->size(), kListSizeCap);
  }
  {
    HttpServer server([&](const HttpRequest&) { return HttpReply{.body = atCap + "b"}; });
    Result<std::string> got = Download({}, server.url("/bigger"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "The list is larger than the 100 MB limit");
  }
}

TEST(DownloadTest, StoppingEndsASlowBody) {
  // 100,000 bytes sent 10 at a time every 100 ms would take 10,000 pieces, about 1,000 s, so only
  // the stop can end this download within the 5 s bound.
  HttpServer server([](const HttpRequest&) {
    return HttpReply{.body = std::string(100'000, 'x'), .pieceBytes = 10, .pieceDelayMS = 100};
  });
  std::stop_source stop;
  auto started = std::chrono::steady_clock::now();
  // Download runs on another thread so this one can request the stop while the body is still
  // arriving.
  auto result = std::async(std::launch::async,
                           [&] { return Download(stop.get_token(), server.url("/slow")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<std::string> got = result.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Download interrupted: the download was cancelled");
  EXPECT_EQ(got.kind(), ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(DownloadTest, RedirectsStayOnHttpAndAreLimited) {
  HttpServer server([](const HttpRequest& req) {
    // A relative Location such as "/list" is resolved against the same server, which is why
    // /to-list succeeds.
    if (req.target == "/list") return HttpReply{.body = "a.example\n"};
    if (req.target == "/to-list") {
      return HttpReply{.status = 302, .headers = {{"Location", "/list"}}};
    }
    if (req.target == "/to-ftp") {
      return HttpReply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1:21/list"}}};
    }
    if (req.target == "/to-file") {
      return HttpReply{.status = 301, .headers = {{"Location", "file:///etc/hostname"}}};
    }
    // /hop/N redirects to /hop/N+1 forever.
    if (req.target.starts_with("/hop/")) {
      // substr(5) skips "/hop/", so "/hop/7" redirects to "/hop/8".
      int n = std::stoi(req.target.substr(5));
      return HttpReply{.status = 302, .headers = {{"Location", "/hop/" + std::to_string(n + 1)}}};
    }
    return HttpReply{.status = 404};
  });
  Result<std::string> followed = Download({}, server.url("/to-list"));
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(*followed, "a.example\n");

  for (const char* path : {"/to-ftp", "/to-file"}) {
    Result<std::string> got = Download({}, server.url(path));
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(got.error().starts_with("Could not download the list: ")) << got.error();
  }

  const int before = server.requests();
  Result<std::string> looped = Download({}, server.url("/hop/0"));
  ASSERT_FALSE(looped.ok());
  EXPECT_TRUE(looped.error().starts_with("Could not download the list: ")) << looped.error();
  EXPECT_EQ(looped.kind(), ErrorKind::Upstream);
  // /hop/0 followed by /hop/1 through /hop/10 is 11 requests, so the redirect that would lead to
  // /hop/11 is refused without being requested.
  EXPECT_EQ(server.requests() - before, 11);  // the first request and 10 redirects
}

}  // namespace
}  // namespace brelvane
