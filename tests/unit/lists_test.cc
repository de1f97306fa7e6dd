/*
 * Tests how block lists become domains. IsValidDomain decides which names count. ParseList reads
 * hosts-file lines, bare names and "||name^" rules into a ParsedList whose entries point into its
 * own text. ReplaceInvalidUTF8 cleans bytes, and Download refuses addresses before any request.
 * entries() flattens a parsed list so each case compares plain strings.
 */
#include "core/lists/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brelvane {
namespace {

// "name" for an exact entry, "*name" for a wildcard one.
std::vector<std::string> entries(std::string text) {
  // ParseList takes the text by value; the Domain views in each entry point into the list's own
  // copy.
  ParsedList list = ParseList(std::move(text));
  std::vector<std::string> out;
  for (const ListDomain& d : list.Domains()) {
    std::string entry = d.Wildcard ? "*" : "";
    entry += d.Domain;
    out.push_back(entry);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(IsValidDomainTest, Table) {
  const std::string label63(63, 'a');
  // Three 63-byte labels, 61 bytes and three dots make 253, the longest name accepted; one more
  // byte is refused.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.b", true},
      {"x_y.z", true},
      {"1.2.3", true},  // three numbers are no IPv4 address
      {"Ads.Example.COM", true},
      {"-a-.b-", true},
      {label63 + ".com", true},
      {name253, true},
      {"01.2.3.4", true},  // leading zeros make it no address
      {"1.2.3.256", true},
      {"1.2.3.4", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"fe80::1%en0", false},
      {name253 + "b", false},
      {"localhost", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {std::string(64, 'a') + ".com", false},
      {"", false},
      {"*.example.com", false},
      {"example.com/ads", false},
      {"ex ample.com", false},
      {"b\xC3\xBC"
       "cher.de",
       false},
      {std::string("a\0b.c", 5), false},
  };
  // Labels run up to 63 bytes of letters, digits, '-' and '_', hyphens may sit at either end, and
  // case is ignored. A numeric name is refused only as a real IPv4 address: four parts, each no
  // more than 255, with no leading zeros. Addresses, "localhost", an empty label, an outer dot,
  // '*', '/', a space, a non-ASCII byte or a NUL all refuse.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidDomain(c.name), c.valid) << c.name;
  }
}

TEST(ParseListTest, LineForms) {
  struct Case {
    const char* text;
    Names want;
  } cases[] = {
      {"0.0.0.0 ads.example tracker.example", {"ads.example", "tracker.example"}},
      {"127.0.0.1 localhost", {}},
      {"0.0.0.0 0.0.0.0", {}},
      {"::1 ip6-localhost ip6-loopback v6.example", {"v6.example"}},
      {"fe80::1%lo0 zone.example", {"zone.example"}},
      {"ads.example # the ad server", {"ads.example"}},
      {"ads.example#no space", {"ads.example"}},
      {"0.0.0.0 a.example # b.example", {"a.example"}},
      {"# 0.0.0.0 a.example", {}},
      {"! comment.example", {}},
      {"@@||allowed.example^", {}},
      {"@@allowed.example", {}},
      {"||wild.example^", {"*wild.example"}},
      {"||wild.example^$third-party", {}},
      {"||wild.example", {}},
      {"||wild.example/path^", {}},
      {"||^", {}},
      {"ADS.Example.COM.", {"ads.example.com"}},
      {"ads.example...", {"ads.example"}},
      {"||UPPER.Example.^", {"*upper.example"}},
      {"localhost.localdomain", {}},
      {"0.0.0.0 LOCALHOST.localdomain", {}},
      {"||localhost.localdomain^", {}},
      {"one.example two.example", {}},
      {"ads.example\r", {"ads.example"}},
      {"0.0.0.0\tads.example\t\r", {"ads.example"}},
      {"*.ads.example", {}},
      {"0.0.0.0 ads.example/x good.example", {"good.example"}},
      {"1.2.3.4", {}},
      {"   ", {}},
      {"", {}},
      // Unicode white space trims and separates like ASCII white space.
      {"\xC2\xA0"
       "ads.example\xE3\x80\x80",
       {"ads.example"}},
      {"0.0.0.0\xE2\x80\x83"
       "ads.example",
       {"ads.example"}},
      {"ads.example\xE2\x80\xA8", {"ads.example"}},
      {"\xE1\x9A\x80||wild.example^\xC2\x85", {"*wild.example"}},
      // Not white space: a zero-width space, and bytes that are no UTF-8 at all.
      {"ads.example\xE2\x80\x8B", {}},
      {"ads.example\xA0", {}},
      {"\xEF\xBB\xBF"
       "first.example\nsecond.example",
       {"first.example", "second.example"}},
  };
  // A hosts line keeps each valid name after its address and drops invalid ones singly,
  // "localhost" aliases included. Two bare names refuse the line. "||name^" is a wildcard only
  // with nothing after '^'. "@@" and "!" lines give nothing, and '#' starts a comment anywhere.
  // Names are lowercased with trailing dots dropped, and a leading byte-order mark is skipped.
  for (const Case& c : cases) {
    EXPECT_EQ(entries(c.text), c.want) << c.text;
  }
}

TEST(ParseListTest, KeepsOrderAndDuplicatesAcrossLines) {
  const char* text =
      "# title\r\n"
      "0.0.0.0 b.example\r\n"
      "\r\n"
      "a.example\n"
      "||b.example^\n"
      "0.0.0.0 b.example\n"
      "last.example";  // no final line feed
  // Order and duplicates are kept, and an exact and a wildcard entry for the same name stay
  // separate. CRLF endings, blank lines and a last line without "\n" are all read.
  EXPECT_EQ(entries(text),
            (Names{"b.example", "a.example", "*b.example", "b.example", "last.example"}));
}

TEST(ParseListTest, NamesStayValidWhenTheListMoves) {
  // Short texts live inside a std::string; the list keeps its text where the views point.
  ParsedList list = ParseList("a.b");
  // Both moves must keep the Domain views valid; "a.b" is short enough to sit inside the string
  // object itself.
  ParsedList moved = std::move(list);
  std::vector<ParsedList> holder;
  holder.push_back(std::move(moved));
  ASSERT_EQ(holder[0].size(), 1u);
  EXPECT_EQ(holder[0].Domains()[0].Domain, "a.b");
}

TEST(ReplaceInvalidUTF8Test, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xFF\xFE\xFD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                 // one replacement per run
      {"\xE2\x82", "\xEF\xBF\xBD"},          // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},      // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"x\x80y\x80z", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
      {"0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
  };
  // Each maximal run of invalid bytes becomes one U+FFFD (EF BF BD), so "x\x80y\x80z" gets two.
  // Truncated, overlong, surrogate and out-of-range sequences count as invalid, while valid
  // multibyte characters pass unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << c.in;
  }
}

TEST(DownloadTest, RefusesOtherAddressesWithoutARequest) {
  for (const char* address :
       {"ftp://lists.example/hosts", "HTTPS://lists.example/hosts", "Http://lists.example/hosts",
        "lists.example/hosts", "", "file:///etc/hosts"}) {
    Result<std::string> got = Download({}, address);
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_EQ(got.error(), "The list address must start with https:// or http://") << address;
  }
}

TEST(DownloadTest, AnAddressThatIsNoURLFailsWithTheLibraryText) {
  // An address with a space passes the scheme check. Its error then comes straight from the URL
  // library, without the "Could not download" wording.
  Result<std::string> got = Download({}, "http://exa mple.com/list");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(got.error().find("Could not download"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace brelvane
