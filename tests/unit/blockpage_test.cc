/*
 * Tests the block-page service end to end. They cover parsing raw request text into a PageRequest,
 * judging from Content-Length whether the bytes are complete, writing the fixed response head,
 * routing through RespondPage against a FakePageHost, and rendering the blocked and opening HTML
 * documents. The routing tests build PageRequest values field by field, so they never go through
 * the parser. The fake host records each alert and each allow call, and the tests read those
 * records back to check side effects. The case tables show the order in which RespondPage refuses:
 * method first (405), then a host that is not blocked or a foreign origin (403), and only then the
 * path (404).
 */
#include "core/services/blockpage/blockpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/fake_page_host.h"

namespace brelvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback client and a client elsewhere on the local network; the routing tests below show how
// each is treated.
const IPAddr kLocal = IPAddr::V4(127, 0, 0, 1);
const IPAddr kPhone = IPAddr::V4(192, 168, 1, 30);
// Readable names for the trailing bool that RespondPage and blockedPage take, saying whether the
// client counts as this computer.
constexpr bool kThisComputer = true;
constexpr bool kAnotherDevice = false;

// ---- Parsing ----

TEST(ParsePageRequest, ReadsTheFieldsAsSent) {
  // The Host value has padding, mixed case and ":80"; the assertions show it comes out trimmed,
  // lower-cased and without that port. The body after the blank line is kept byte for byte,
  // including its trailing CRLF.
  auto r = ParsePageRequest(
      "GET /a?b=1 HTTP/1.1\r\nHost:  Ads.Shop.Test:80 \r\nACCEPT: text/html,*/*\r\n"
      "Origin: http://ads.shop.test\r\nX-Other: x\r\n\r\ntoken=1\r\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->Path, "/a?b=1");
  EXPECT_EQ(r->Host, "ads.shop.test");
  EXPECT_EQ(r->Accept, "text/html,*/*");
  EXPECT_EQ(r->Origin, "http://ads.shop.test");
  EXPECT_EQ(r->Body, "token=1\r\n");
}

TEST(ParsePageRequest, HeaderRules) {
  // Only the request line's first two words count; a double space makes an empty path.
  auto r = ParsePageRequest("get  /x\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Method, "get");
  EXPECT_EQ(r->Path, "");
  EXPECT_EQ(r->Host, "");
  // With no Origin header the optional stays empty, while an "Origin:" header with no value, as in
  // the next request, gives an engaged empty string.
  EXPECT_FALSE(r->Origin.has_value());

  // Names are lower-cased; an empty Origin is still an Origin; another repeated field keeps its
  // first value.
  r = ParsePageRequest(
      "GET / HTTP/1.1\r\nHOST: C.test\r\nOrigin:\r\nAccept: a\r\n"
      "accept: text/html\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Host, "c.test");
  EXPECT_EQ(r->Origin, "");
  // A repeated Accept is allowed and keeps its first value, while a repeated Host or Origin is
  // refused (see Refusals).
  EXPECT_EQ(r->Accept, "a");
}

TEST(ParsePageRequest, Refusals) {
  // Each text must make ParsePageRequest fail; the trailing comments name the rule each one
  // breaks.
  const char* bad[] = {
      "GET / HTTP/1.1\r\nHost: a.test\r\n",       // head never ends
      "GET\r\n\r\n",                              // one word
      "\r\nGET / HTTP/1.1\r\n\r\n",               // empty request line
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",  // header without ":"
      // What decides access comes once, as the web kit's reader takes it (ParseHttpFields).
      "GET / HTTP/1.1\r\nHost: a.test\r\nhost: b.test\r\n\r\n",
      "GET / HTTP/1.1\r\nOrigin: http://a.test\r\nORIGIN: null\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a.test\r\n\r\n",     // a name with white space
      "GET / HTTP/1.1\r\n: a.test\r\n\r\n",          // no name
      "GET / HTTP/1.1\r\nHost: a\xff.test\r\n\r\n",  // not UTF-8
      "GET / HTTP/1.1\r\n\r\n\xed\xa0\x80",          // a surrogate, in the body
      "GET / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n",       // overlong
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParsePageRequest(text).ok()) << text;
  }
  // Well-formed multi-byte UTF-8 in a header value is accepted, so the UTF-8 check refuses only
  // malformed sequences, not every non-ASCII byte.
  EXPECT_TRUE(ParsePageRequest("GET / HTTP/1.1\r\nX: caf\xc3\xa9 \xf0\x9f\x98\x80\r\n\r\n").ok());
}

// ---- Framing ----

TEST(PageRequestFraming, DeclaredLengthDecidesCompleteness) {
  struct Case {
    std::string bytes;
    bool complete;
  };
  const std::string head = "POST / HTTP/1.1\r\n";
  // A request is complete only once the blank line ending the head is present and at least the
  // declared number of body bytes follow it. The last Content-Length line wins, text or a negative
  // value counts as 0, and huge values saturate at INT64_MAX rather than wrap, so a 3-byte body
  // never satisfies them.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a.test\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {head + "Content-Length: 5\r\n\r\n1234", false},
      {head + "Content-Length: 5\r\n\r\n12345", true},
      {head + "content-LENGTH:5\r\n\r\n12345", true},
      {head + "Content-Length: 5\r\nContent-Length: 2\r\n\r\n12", true},  // the last one wins
      {head + "Content-Length: abc\r\n\r\n", true},                       // not a number: 0
      {head + "Content-Length: -7\r\n\r\n", true},                        // negative: 0
      {head + "Content-Length: +3\r\n\r\n123", true},
      {head + "Content-Length: 9223372036854775807\r\n\r\nxyz", false},   // no overflow
      {head + "Content-Length: 99999999999999999999999\r\n\r\n", false},  // saturates
      {head + "X-Content-Length: 5\r\n\r\n", true},  // the line must begin with the name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageRequestComplete(c.bytes), c.complete) << c.bytes;
  }
  // declaredBodyLength needs no head terminator; the header may sit on a later line, and the
  // spaces around the digits are ignored.
  EXPECT_EQ(declaredBodyLength("a\r\nContent-Length:  42 "), 42);
  // Twenty digits exceed INT64_MAX, so the value is clamped to INT64_MAX rather than wrapping.
  EXPECT_EQ(declaredBodyLength("Content-Length: 99999999999999999999"), INT64_MAX);
}

// ---- Response bytes ----

TEST(FormatPageResponse, FixedHeadThenBody) {
  // The exact head every response carries: the status line, the JSON type, a Content-Length of 12
  // for the {"ok":false} body, no caching, connection close, and the framing, sniffing, referrer
  // and content-security headers.
  const std::string head =
      "HTTP/1.1 403 Forbidden\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 12\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "X-Frame-Options: DENY\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
      "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; base-uri "
      "'none'\r\n"
      "\r\n";
  EXPECT_EQ(FormatPageResponse(jsonResp(403, false), false), head + "{\"ok\":false}");
  // With the second argument true only the head is written, and its Content-Length still counts
  // the 12 body bytes.
  EXPECT_EQ(FormatPageResponse(jsonResp(403, false), true), head);
  EXPECT_EQ(jsonResp(200, true).Body, "{\"ok\":true}");
}

TEST(FormatPageResponse, StatusLines) {
  EXPECT_EQ(statusText(200), "200 OK");
  EXPECT_EQ(statusText(204), "204 No Content");
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(405), "405 Method Not Allowed");
  EXPECT_EQ(statusText(500), "500 Internal Server Error");
  // Any code outside the known table, 302 here, is written as a 500 status line.
  EXPECT_EQ(statusText(302), "500 Internal Server Error");
}

TEST(EscapeHTML, EscapesTheFiveCharacters) {
  // p wraps the text in a paragraph and escapes & ' < > " as &amp; &#39; &lt; &gt; &#34;; the
  // non-ASCII quote passes through unchanged.
  EXPECT_EQ(p("a&b'c<d>e\"f\u2019"), "<p>a&amp;b&#39;c&lt;d&gt;e&#34;f\u2019</p>");
}

// ---- Routing ----

class RespondPageTest : public ::testing::Test {
 protected:
  // The default Accept of text/html makes a GET count as a page load. Only the client address is
  // passed, and in that form a loopback client is treated as this computer, as the unblock tests
  // show.
  PageResponse send(std::string method, std::string path, std::string hostName,
                    const IPAddr& client, std::optional<std::string> origin = std::nullopt,
                    std::string body = "", std::string accept = "text/html") {
    PageRequest r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Host = std::move(hostName);
    r.Accept = std::move(accept);
    r.Origin = std::move(origin);
    r.Body = std::move(body);
    return RespondPage(host, r, client);
  }
  PageResponse unblock(const std::string& hostName, const IPAddr& client, std::string body) {
    // Posts the given body to the unblock path with no Origin, which passes the same-origin check.
    return send("POST", std::string(kPageUnblockPath), hostName, client, std::nullopt,
                std::move(body));
  }
  // The body form the page's script sends, built with the fake host's known token.
  std::string rightToken() { return std::string("token=") + FakePageHost::kToken; }

  FakePageHost host;
};

TEST_F(RespondPageTest, MethodsAndPostOrder) {
  struct Case {
    std::string method, path, host;
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {"PUT", "/", "ads.shop.test", std::nullopt, 405},
      {"get", "/", "ads.shop.test", std::nullopt, 405},  // methods are case-sensitive
      // Not blocked or not same-origin: 403 before any path is looked at.
      {"POST", "/nowhere", "open.site.test", std::nullopt, 403},
      {"POST", "/__brelvane/request", "open.site.test", std::nullopt, 403},
      {"POST", "/__brelvane/request", "ads.shop.test", "http://other.test", 403},
      {"POST", "/__brelvane/request", "ads.shop.test", "https://ads.shop.test", 403},
      {"POST", "/nowhere", "ads.shop.test", std::nullopt, 404},
      {"POST", "/__brelvane/request?x=1", "ads.shop.test", std::nullopt, 404},
      {"POST", "/__brelvane/unblock?x=1", "ads.shop.test", std::nullopt, 404},
      {"POST", "/__brelvane/request", "ads.shop.test", "http://ads.shop.test", 200},
      {"POST", "/__brelvane/request", "ads.shop.test", std::nullopt, 200},
  };
  for (const Case& c : cases) {
    PageResponse r = send(c.method, c.path, c.host, kPhone, c.origin);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path << " " << c.host;
    // Every refusal is exactly the JSON {"ok":false} response for its status.
    if (c.status != 200) {
      EXPECT_EQ(r, jsonResp(c.status, false));
    }
  }
}

// A page served on another port than 80 has that port in its origin.
TEST_F(RespondPageTest, SameOriginHasThePagePort) {
  // The origin must carry the port exactly when the port is not 80: at 8080 the bare host is
  // refused, and at 80 a ":8080" origin is refused.
  struct Case {
    uint16_t port;
    const char* origin;
    int status;
  } cases[] = {
      {8080, "http://ads.shop.test:8080", 200}, {8080, "http://ads.shop.test", 403},
      {8080, "http://ads.shop.test:8081", 403}, {80, "http://ads.shop.test", 200},
      {80, "http://ads.shop.test:8080", 403},
  };
  for (const Case& c : cases) {
    PageRequest r;
    r.Method = "POST";
    r.Path = std::string(kPageRequestPath);
    r.Host = "ads.shop.test";
    r.Origin = c.origin;
    EXPECT_EQ(RespondPage(host, r, kPhone, c.port).Status, c.status) << c.port << " " << c.origin;
  }
}

TEST_F(RespondPageTest, RequestAlertOncePerClientAndHost) {
  EXPECT_EQ(send("POST", "/__brelvane/request", "ads.shop.test", kPhone), jsonResp(200, true));
  EXPECT_EQ(send("POST", "/__brelvane/request", "ads.shop.test", kPhone), jsonResp(200, true));
  // Two identical requests both answer ok, but the fake holds a single alert, because the dedupe
  // key "request:<domain>:<client>" is the same both times.
  auto alerts = host.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, "request");
  EXPECT_EQ(alerts[0].title, "Device 192.168.1.30 asked to unblock ads.shop.test");
  EXPECT_EQ(alerts[0].detail, "Someone tried to open this site and asked for it to be unblocked");
  EXPECT_EQ(alerts[0].domain, "ads.shop.test");
  EXPECT_EQ(alerts[0].dedupe, "request:ads.shop.test:192.168.1.30");

  // Another device, and a security list's host from another device, each raise their own.
  auto mapped = IPAddr::Parse("::ffff:192.168.1.31");
  // The IPv4-mapped address is written in plain IPv4 form in the dedupe key, and it gets its own
  // alert because it differs from .30.
  EXPECT_EQ(send("POST", "/__brelvane/request", "ads.shop.test", *mapped).Status, 200);
  EXPECT_EQ(send("POST", "/__brelvane/request", "evil.scam.test", kPhone).Status, 200);
  alerts = host.Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[1].dedupe, "request:ads.shop.test:192.168.1.31");  // unmapped first
  EXPECT_EQ(alerts[2].dedupe, "request:evil.scam.test:192.168.1.30");
}

TEST_F(RespondPageTest, UnblockNeedsLoopbackTokenAndNoSecurityList) {
  // The refusals are a wrong token, an empty token, the right token with a character appended, a
  // non-loopback client and a host on a security list; none of them reaches the host's allow call.
  EXPECT_EQ(unblock("ads.shop.test", kLocal, "token=ffffffffffffffffffffffffffffffff").Status, 403);
  EXPECT_EQ(unblock("ads.shop.test", kLocal, "token=").Status, 403);
  EXPECT_EQ(unblock("ads.shop.test", kLocal, rightToken() + "0").Status, 403);
  EXPECT_EQ(unblock("ads.shop.test", kPhone, rightToken()).Status, 403);
  EXPECT_EQ(unblock("evil.scam.test", kLocal, rightToken()).Status, 403);
  EXPECT_EQ(host.AllowCalls(), 0);

  // White space around the body is allowed; the mapped loopback address counts as loopback.
  auto mappedLocal = IPAddr::Parse("::ffff:127.0.0.1");
  // The body is trimmed before the token is compared.
  EXPECT_EQ(unblock("ads.shop.test", *mappedLocal, " \r\n" + rightToken() + "\r\n"),
            jsonResp(200, true));
  EXPECT_EQ(host.AllowCalls(), 1);
  // Allowed from then on: the page load shows the opening page and a second POST is refused.
  PageResponse after = send("GET", "/", "ads.shop.test", kLocal);
  EXPECT_THAT(after.Body, HasSubstr("<title>Opening the site</title>"));
  EXPECT_EQ(unblock("ads.shop.test", kLocal, rightToken()).Status, 403);

  // The IPv6 loopback address also counts as this computer.
  EXPECT_EQ(unblock("plain.blocked.test", IPAddr::Parse("::1").value(), rightToken()).Status, 200);
}

// "This computer" is the page's own user (and root) on a loopback address: another user's
// loopback socket, or one whose owner is gone, is another device.
TEST(PageClientTest, ThisComputerIsTheOwnUserOnLoopback) {
  // kOwn is the page's own user id and is passed as the last argument.
  constexpr uint32_t kOwn = 1000;
  const IPAddr v6Local = IPAddr::Parse("::1").value();
  const IPAddr mapped = IPAddr::Parse("::ffff:127.0.0.1").value();
  struct Case {
    IPAddr client;
    Result<uint32_t> owner;
    bool thisComputer;
  };
  // owner is the result of looking up the socket's owning user. User 0 and the own user are
  // accepted. A NotFound or Io failure is refused, and only an Unsupported failure falls back to
  // trusting loopback. A non-loopback address is never this computer, whatever the owner.
  const Case cases[] = {
      {kLocal, kOwn, true},
      {v6Local, kOwn, true},
      {mapped, kOwn, true},
      {kLocal, 0u, true},      // root
      {kLocal, 1001u, false},  // another user of this computer
      {mapped, 1001u, false},
      {kLocal, Fail(ErrorKind::NotFound, "closed"), false},
      {kLocal, Fail(ErrorKind::Io, "no table"), false},
      {kLocal, Fail(ErrorKind::Unsupported, "no table here"), true},
      {kPhone, kOwn, false},
      {kPhone, Fail(ErrorKind::Unsupported, "no table here"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageClientIsThisComputer(c.client, c.owner, kOwn), c.thisComputer)
        << c.client.String() << " " << (c.owner ? std::to_string(*c.owner) : c.owner.error());
  }
}

TEST_F(RespondPageTest, AnotherUsersLoopbackRequestMayAskButNotUnblock) {
  PageRequest load;
  load.Method = "GET";
  load.Path = "/";
  load.Host = "ads.shop.test";
  load.Accept = "text/html";
  // The explicit kAnotherDevice flag wins over the loopback address: the page offers only asking
  // and carries no token.
  const std::string page = RespondPage(host, load, kLocal, kHttpPort, kAnotherDevice).Body;
  EXPECT_THAT(page, HasSubstr("Ask to unblock it"));
  EXPECT_THAT(page, Not(HasSubstr(FakePageHost::kToken)));

  PageRequest post = load;
  post.Method = "POST";
  post.Path = std::string(kPageUnblockPath);
  post.Body = rightToken();
  // The same right token is refused while the client is flagged as another device. Asking still
  // works, and the unblock succeeds once the flag says this computer.
  EXPECT_EQ(RespondPage(host, post, kLocal, kHttpPort, kAnotherDevice).Status, 403);
  EXPECT_EQ(host.AllowCalls(), 0);
  post.Path = std::string(kPageRequestPath);
  EXPECT_EQ(RespondPage(host, post, kLocal, kHttpPort, kAnotherDevice).Status, 200);
  post.Path = std::string(kPageUnblockPath);
  EXPECT_EQ(RespondPage(host, post, kLocal, kHttpPort, kThisComputer).Status, 200);
  EXPECT_EQ(host.AllowCalls(), 1);
}

TEST_F(RespondPageTest, UnblockStoreFailureIs500) {
  // FailAllow makes the fake's allow call fail; the unblock then answers 500 with ok false instead
  // of 200.
  host.FailAllow(true);
  EXPECT_EQ(unblock("ads.shop.test", kLocal, rightToken()), jsonResp(500, false));
}

TEST_F(RespondPageTest, EmptyTokenNeverMatches) {
  // With an empty stored token, an empty submitted token still does not match, so a blank token
  // can never unlock a site.
  host.SetToken("");
  EXPECT_EQ(unblock("ads.shop.test", kLocal, "token=").Status, 403);
  EXPECT_EQ(host.AllowCalls(), 0);
}

TEST_F(RespondPageTest, PageLoads) {
  // Not a page load: an empty 204.
  EXPECT_EQ(send("GET", "/x.png", "ads.shop.test", kPhone, std::nullopt, "", "image/*"),
            (PageResponse{204, "text/plain", ""}));
  EXPECT_EQ(send("HEAD", "/", "ads.shop.test", kPhone, std::nullopt, "", "").Status, 204);

  PageResponse blocked = send("GET", "/any/path", "ads.shop.test", kPhone);
  EXPECT_EQ(blocked.Status, 200);
  EXPECT_EQ(blocked.ContentType, "text/html; charset=utf-8");
  EXPECT_THAT(blocked.Body, HasSubstr("<title>ads.shop.test is blocked</title>"));
  // A HEAD with the default text/html Accept returns exactly the GET's response, body included.
  EXPECT_EQ(send("HEAD", "/", "ads.shop.test", kPhone), blocked);

  // A bare address or a single label is never judged, so it gets the opening page.
  for (const char* name : {"192.168.1.5", "localhost", "", "open.site.test"}) {
    PageResponse r = send("GET", "/", name, kPhone);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, openingPage()) << name;
  }
}

// ---- Documents ----

class BlockedPageTest : public ::testing::Test {
 protected:
  FakePageHost host;
};

// The document varies by client and by list. Another device gets an ask button and a fetch to the
// request path, with no token. This computer gets an unblock button whose script posts the token.
// A security-list host on this computer gets no button, an empty script and advice to allow it in
// settings. On another device the same host still gets the ask button, plus a scam warning.
TEST_F(BlockedPageTest, ActionsByClient) {
  const std::string token = FakePageHost::kToken;

  std::string phone = blockedPage(host, "ads.shop.test", kAnotherDevice);
  EXPECT_THAT(phone, HasSubstr("<button id=\"go\" type=\"button\">Ask to unblock it</button>"));
  EXPECT_THAT(phone, HasSubstr("<p class=\"small\" id=\"sent\" hidden>Sent. The owner of this "
                               "Brelvane can unblock it.</p>"));
  EXPECT_THAT(phone, HasSubstr("fetch(\"/__brelvane/request\""));
  EXPECT_THAT(phone, Not(HasSubstr(token)));

  std::string local = blockedPage(host, "ads.shop.test", kThisComputer);
  EXPECT_THAT(local, HasSubstr(">Unblock this site</button><p class=\"small\">You can block it "
                               "again in Brelvane, under Settings.</p>"));
  EXPECT_THAT(local, HasSubstr("body:\"token=" + token + "\""));

  std::string localScam = blockedPage(host, "evil.scam.test", kThisComputer);
  EXPECT_THAT(localScam,
              HasSubstr("<p class=\"small\">If you\u2019re sure you trust it, open Brelvane and "
                        "allow it under Settings, in Your sites.</p>"));
  EXPECT_THAT(localScam, HasSubstr("<script></script>"));
  EXPECT_THAT(localScam, Not(HasSubstr("<button")));
  EXPECT_THAT(localScam, Not(HasSubstr(token)));

  std::string phoneScam = blockedPage(host, "evil.scam.test", kAnotherDevice);
  EXPECT_THAT(phoneScam, HasSubstr(">Ask to unblock it</button>"));
  EXPECT_THAT(phoneScam, HasSubstr("<p>This site is on a list of known scam or malware sites. It "
                                   "may try to steal your passwords or harm your computer.</p>"));
}

TEST_F(BlockedPageTest, ExplanationByPurpose) {
  struct Case {
    std::optional<std::string> purpose;
    std::string sentence;
  };
  // The purpose decides the sentence: Advertising gives the ads sentence, the three tracking
  // purposes give the tracking sentence, and any other purpose, or none, gives the block-list
  // sentence.
  const Case cases[] = {
      {"Advertising", "This site serves ads, so Brelvane blocks it for you."},
      {"Tracks app use", "This site tracks what people do online, so Brelvane blocks it for you."},
      {"Collects usage data",
       "This site tracks what people do online, so Brelvane blocks it for you."},
      {"Tracks website visits",
       "This site tracks what people do online, so Brelvane blocks it for you."},
      {"Hosting", "This site is on one of Brelvane\u2019s block lists."},
      {std::nullopt, "This site is on one of Brelvane\u2019s block lists."},
  };
  for (const Case& c : cases) {
    // The second field of the company record is the purpose that the cases vary.
    host.SetCompany("metrics.app.test", {"Metrics", c.purpose, "Metrics"});
    EXPECT_THAT(blockedPage(host, "metrics.app.test", kAnotherDevice),
                HasSubstr("<p>" + c.sentence))
        << c.purpose.value_or("none");
  }
  // With no company record at all, the block-list sentence is followed directly by the button.
  EXPECT_THAT(blockedPage(host, "plain.blocked.test", kAnotherDevice),
              HasSubstr("<p>This site is on one of Brelvane\u2019s block lists.</p><button"));
}

TEST_F(BlockedPageTest, CompanySentenceOnlyWhenTheHostDoesNotShowIt) {
  // Both hosts share one company record. The ownership sentence is left out for the first host,
  // whose name already shows the company, and shown for the second. A record with an empty owner
  // gives no sentence.
  host.SetCompany("cdn.acme.test", {"Acme", "Advertising", "Acme Media"});
  host.SetCompany("pixel.tracker.test", {"Acme", "Advertising", "Acme Media"});
  host.SetCompany("a.test", {"Nobody", std::nullopt, ""});
  EXPECT_THAT(blockedPage(host, "cdn.acme.test", kAnotherDevice), Not(HasSubstr("It belongs to")));
  EXPECT_THAT(blockedPage(host, "pixel.tracker.test", kAnotherDevice),
              HasSubstr("blocks it for you.</p><p>It belongs to Acme Media.</p>"));
  EXPECT_THAT(blockedPage(host, "a.test", kAnotherDevice), Not(HasSubstr("It belongs to")));

  host.SetCompany("ads.shop.test", {"X", std::nullopt, "<Bad & Co>"});
  // The owner name is HTML-escaped inside the sentence.
  EXPECT_THAT(blockedPage(host, "ads.shop.test", kAnotherDevice),
              HasSubstr("<p>It belongs to &lt;Bad &amp; Co&gt;.</p>"));
}

TEST_F(BlockedPageTest, FrameAndEscapedTitle) {
  // The angle brackets in the host are escaped both in the title and in the heading. The page must
  // begin with the fixed doctype and head prefix and end with the script.
  std::string html = blockedPage(host, "a<b>.test", kAnotherDevice);
  EXPECT_TRUE(
      html.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-"
                       "scale=1\"><title>a&lt;b&gt;.test is blocked</title><style>"));
  EXPECT_THAT(html, HasSubstr("<main><div class=\"mark\" aria-hidden=\"true\"><i></i><i></i><i>"
                              "</i><i></i><i></i><i></i><i></i><i></i><i></i></div><h1>a&lt;b&gt;"
                              ".test is blocked</h1>"));
  EXPECT_THAT(html, HasSubstr("<footer>Blocked by Brelvane on this network</footer></main>"
                              "<script>"));
  EXPECT_TRUE(html.ends_with("</script></body></html>"));
}

TEST(OpeningPage, ReloadsAtMostSixTimes) {
  // Only script fragments are checked: a counter kept in sessionStorage under "kx", a bound of six
  // reloads and a 5000 ms timer.
  std::string html = openingPage();
  EXPECT_THAT(html, HasSubstr("<title>Opening the site</title>"));
  EXPECT_THAT(html, HasSubstr("<p>This site isn\u2019t blocked any more. If it doesn\u2019t open "
                              "in a few seconds, reload the page.</p><footer>"));
  EXPECT_THAT(html, HasSubstr("sessionStorage.getItem(\"kx\")"));
  EXPECT_THAT(html, HasSubstr("if(n<6)"));
  EXPECT_THAT(html, HasSubstr("},5000)"));
}

}  // namespace
}  // namespace brelvane
