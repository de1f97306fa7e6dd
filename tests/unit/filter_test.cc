/*
 * Tests for the domain filter. Each test builds a list index from named lists of domains, installs
 * allow and block rules if it needs them, and checks names against an expected verdict state and
 * source. The tests show that rules decide before any list, and that within rules or lists the
 * most specific match decides. An exact list entry beats a wildcard parent, and among lists that
 * hold the same name the earliest one keeps it. Further tests cover security lists, index limits
 * and sizes, the verdict's JSON form, rule-kind parsing, and checks running while tables are
 * swapped.
 */
#include "core/dns/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brelvane {
namespace {

// The list name becomes the Source of any verdict its entries cause. The tests use the bool of
// each ListDomain to mark a wildcard entry: with true the entry also covers every subdomain, with
// false it covers the exact name only.
struct NamedList {
  std::string name;
  std::vector<ListDomain> items;
};

// Lists are added in vector order, and that order decides which list owns a name held twice. A
// failed Add is a non-fatal failure, so the remaining lists are still added and the test goes on.
std::shared_ptr<ListIndex> indexOf(const std::vector<NamedList>& lists) {
  auto index = NewListIndex();
  for (const auto& list : lists) {
    auto added = index->Add(list.name, list.items);
    EXPECT_TRUE(added.ok()) << added.error();
  }
  return index;
}

// Source defaults to empty, so verdict(kVerdictPass) expects a pass with no source.
Verdict verdict(std::string_view state, std::string_view source = "") {
  Verdict v;
  v.State = state;
  v.Source = source;
  return v;
}

struct CheckCase {
  std::string name;
  Verdict want;
};

// Only State and Source are compared, so the Security flag goes unchecked here. Each failure
// prints the name that was checked.
void expectChecks(const Filter& filter, const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    Verdict got = filter.Check(c.name);
    EXPECT_EQ(got.State, c.want.State) << c.name;
    EXPECT_EQ(got.Source, c.want.Source) << c.name;
  }
}

TEST(FilterRules, MostSpecificRuleWinsBothWays) {
  Filter filter;
  filter.SetRules({{"y.z", RuleKind::Block}, {"x.y.z", RuleKind::Allow}});
  // The Allow on x.y.z is deeper than the Block on y.z, so it wins for x.y.z and its subdomains.
  // y.z.a passes because a rule covers a name and its subdomains, never the parents. z passes
  // because no rule sits on it.
  expectChecks(filter, {
                           {"x.y.z", verdict(kVerdictAllowed, "x.y.z")},
                           {"a.x.y.z", verdict(kVerdictAllowed, "x.y.z")},
                           {"w.y.z", verdict(kVerdictBlockedByRule, "y.z")},
                           {"y.z", verdict(kVerdictBlockedByRule, "y.z")},
                           {"z", verdict(kVerdictPass)},
                           {"xy.z", verdict(kVerdictPass)},  // a rule covers whole labels only
                           {"y.z.a", verdict(kVerdictPass)},
                       });

  // Swapping the kinds flips every answer, so depth decides, not Allow over Block.
  filter.SetRules({{"y.z", RuleKind::Allow}, {"x.y.z", RuleKind::Block}});
  expectChecks(filter, {
                           {"x.y.z", verdict(kVerdictBlockedByRule, "x.y.z")},
                           {"a.x.y.z", verdict(kVerdictBlockedByRule, "x.y.z")},
                           {"w.y.z", verdict(kVerdictAllowed, "y.z")},
                           {"y.z", verdict(kVerdictAllowed, "y.z")},
                       });
}

TEST(FilterRules, RuleDecidesBeforeAnyList) {
  // The list holds x.y.z exactly, which is deeper than the y.z Allow rule. The rule still wins, so
  // any matching rule decides before any list.
  Filter filter(indexOf({{"ads", {{"x.y.z", false}, {"b.c", true}}}}));
  filter.SetRules({{"y.z", RuleKind::Allow}, {"b.c", RuleKind::Block}});
  expectChecks(filter, {
                           {"x.y.z", verdict(kVerdictAllowed, "y.z")},
                           {"www.x.y.z", verdict(kVerdictAllowed, "y.z")},
                           {"q.b.c", verdict(kVerdictBlockedByRule, "b.c")},
                       });
}

TEST(FilterRules, ReplacingOneTableKeepsTheOther) {
  Filter filter(indexOf({{"ads", {{"ads.example", false}}}}));
  filter.SetRules({{"one.example", RuleKind::Block}});
  // Each SetRules call replaces the whole rule table, so one.example passes afterwards while the
  // lists stay installed.
  filter.SetRules({{"two.example", RuleKind::Block}});
  expectChecks(filter, {
                           {"one.example", verdict(kVerdictPass)},
                           {"two.example", verdict(kVerdictBlockedByRule, "two.example")},
                           {"ads.example", verdict(kVerdictBlockedByList, "ads")},
                       });
  // SetLists likewise replaces only the index: the two.example rule survives, and ads.example is
  // gone with the old index.
  filter.SetLists(indexOf({{"other", {{"more.example", false}}}}));
  expectChecks(filter, {
                           {"two.example", verdict(kVerdictBlockedByRule, "two.example")},
                           {"ads.example", verdict(kVerdictPass)},
                           {"more.example", verdict(kVerdictBlockedByList, "other")},
                       });
  // The count reflects the newly installed index, which has one entry.
  EXPECT_EQ(filter.ListDomainCount(), 1u);
}

TEST(FilterLists, ExactWwwAndWildcardLookups) {
  Filter filter(indexOf(
      {{"ads", {{"x.y.z", false}, {"a.b", true}, {"www.plain.c", false}, {"tracker.d", false}}}}));
  expectChecks(filter, {
                           {"x.y.z", verdict(kVerdictBlockedByList, "ads")},
                           {"www.x.y.z", verdict(kVerdictBlockedByList, "ads")},
                           {"w.x.y.z", verdict(kVerdictPass)},
                           {"www.w.x.y.z", verdict(kVerdictPass)},
                           {"y.z", verdict(kVerdictPass)},
                           {"a.b", verdict(kVerdictBlockedByList, "ads")},
                           {"www.a.b", verdict(kVerdictBlockedByList, "ads")},
                           {"q.a.b", verdict(kVerdictBlockedByList, "ads")},
                           {"p.q.a.b", verdict(kVerdictBlockedByList, "ads")},
                           {"xa.b", verdict(kVerdictPass)},
                           {"b", verdict(kVerdictPass)},
                           // "www." is only ever cut from the query, never added to it.
                           {"plain.c", verdict(kVerdictPass)},
                           {"www.plain.c", verdict(kVerdictBlockedByList, "ads")},
                           {"www.www.plain.c", verdict(kVerdictBlockedByList, "ads")},
                           {"wwwtracker.d", verdict(kVerdictPass)},
                           {"", verdict(kVerdictPass)},
                       });
}

TEST(FilterLists, ExactEntryBeatsWildcardParentAndNearestWildcardWins) {
  Filter filter(indexOf({
      {"far", {{"z", true}, {"n.y.z", false}}},
      {"near", {{"y.z", true}}},
      {"exact", {{"x.y.z", false}}},
  }));
  // x.y.z matches the exact entry in "exact" ahead of the wildcards on y.z and z. w.x.y.z has no
  // exact entry, so the nearest wildcard, y.z in "near", beats z in "far". n.y.z is an exact entry
  // in "far" and beats near's wildcard parent. q.z is covered only by z.
  expectChecks(filter, {
                           {"x.y.z", verdict(kVerdictBlockedByList, "exact")},
                           {"w.x.y.z", verdict(kVerdictBlockedByList, "near")},
                           {"q.y.z", verdict(kVerdictBlockedByList, "near")},
                           {"n.y.z", verdict(kVerdictBlockedByList, "far")},
                           {"q.z", verdict(kVerdictBlockedByList, "far")},
                       });
}

// Names of many labels: the parents far from the name are still walked, for rules and lists.
TEST(FilterLists, DeepNames) {
  const std::string deep = "a.b.c.d.e.f.g.h.i.j.k";
  // The wildcard on j.k covers deep through its tenth name; the exact entry on i.j.k covers only
  // i.j.k itself. The name ending in .l has no listed parent and passes.
  Filter filter(indexOf({{"plain", {{"i.j.k", false}}}, {"wild", {{"j.k", true}}}}));
  expectChecks(filter, {
                           {deep, verdict(kVerdictBlockedByList, "wild")},
                           {"www." + deep, verdict(kVerdictBlockedByList, "wild")},
                           {"b.c.d.e.f.g.h.i.j.k.l", verdict(kVerdictPass)},
                       });
  // Without the wildcard list, only the exact i.j.k entry is left, and it does not cover deep.
  filter.SetLists(indexOf({{"plain", {{"i.j.k", false}}}}));
  EXPECT_EQ(filter.Check(deep), Verdict{});

  // The Allow is seven labels deeper than the Block on k and wins for deep and its subdomains. The
  // last name has x where i would be, so it falls outside the Allow and only k applies.
  filter.SetRules({{"k", RuleKind::Block}, {"d.e.f.g.h.i.j.k", RuleKind::Allow}});
  expectChecks(filter, {
                           {deep, verdict(kVerdictAllowed, "d.e.f.g.h.i.j.k")},
                           {"x.y." + deep, verdict(kVerdictAllowed, "d.e.f.g.h.i.j.k")},
                           {"a.b.c.d.e.f.g.h.x.j.k", verdict(kVerdictBlockedByRule, "k")},
                       });
}

// One entry at each depth of a deep name, on both sides of the eight names the walk looks ahead
// (the name and its first seven parents) and at the first parent after them: a wildcard entry or
// a rule covers the name from any depth, an exact entry only the name itself.
TEST(FilterLists, AnEntryAtEachDepthAcrossTheLookAhead) {
  const std::string deep = "a.b.c.d.e.f.g.h.i.tracker.com";  // 11 labels
  std::vector<std::string> depths;
  // Collects the name and then each parent by dropping everything up to the first dot: depths[0]
  // is deep itself and depths[10] is "com".
  for (std::string_view rest = deep;;) {
    depths.emplace_back(rest);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  ASSERT_EQ(depths.size(), 11u);
  ASSERT_EQ(depths[8], "i.tracker.com");  // the first parent past the looked-ahead ones
  for (size_t d = 0; d < depths.size(); ++d) {
    SCOPED_TRACE(depths[d]);
    const std::string& entry = depths[d];
    // Each depth gets fresh filters holding a single entry, so only that entry can cause a match.
    Filter wild(indexOf({{"wild", {{entry, true}}}}));
    EXPECT_EQ(wild.Check(deep).State, kVerdictBlockedByList);
    EXPECT_EQ(wild.Check(deep).Source, "wild");
    EXPECT_EQ(wild.Check("www." + deep).Source, "wild");
    Filter exact(indexOf({{"exact", {{entry, false}}}}));
    // An exact entry matches only at depth 0, where the entry is deep itself.
    EXPECT_EQ(exact.Check(deep).State, d == 0 ? kVerdictBlockedByList : kVerdictPass);
    Filter rules(NewListIndex());
    rules.SetRules({{entry, RuleKind::Block}});
    EXPECT_EQ(rules.Check(deep), verdict(kVerdictBlockedByRule, entry));
    if (d > 0) {  // a more specific allow rule still wins over it
      rules.SetRules({{entry, RuleKind::Block}, {deep, RuleKind::Allow}});
      EXPECT_EQ(rules.Check(deep), verdict(kVerdictAllowed, deep));
    }
  }
  // The case that once got through: ten labels and a wildcard entry on the last two.
  Filter filter(indexOf({{"trackers", {{"tracker.com", true}}}}));
  // The nine- and ten-label names end in the wildcard entry and are blocked. tracker.co differs in
  // its last label and passes.
  expectChecks(filter, {{"a.b.c.d.e.f.g.h.tracker.com", verdict(kVerdictBlockedByList, "trackers")},
                        {"b.c.d.e.f.g.h.tracker.com", verdict(kVerdictBlockedByList, "trackers")},
                        {"a.b.c.d.e.f.g.h.tracker.co", verdict(kVerdictPass)}});
}

// Two entries that both cover a name, both beyond the first eight labels the walk looks ahead:
// the more specific one wins, for rules either way round and for wildcard list entries.
TEST(FilterLists, MostSpecificOfTwoMatchesBeyondTheLookAhead) {
  const std::string deep = "a.b.c.d.e.f.g.h.i.j.k.l";  // j.k.l is its 10th name, k.l its 11th
  // Both entries are wildcards; j.k.l is one label deeper than k.l, so "near" wins.
  Filter filter(indexOf({{"far", {{"k.l", true}}}, {"near", {{"j.k.l", true}}}}));
  expectChecks(filter, {{deep, verdict(kVerdictBlockedByList, "near")},
                        {"x." + deep, verdict(kVerdictBlockedByList, "near")}});

  // Both rule tables give the verdict of j.k.l whatever its kind, so depth decides even this far
  // from the leaf.
  filter.SetRules({{"k.l", RuleKind::Block}, {"j.k.l", RuleKind::Allow}});
  expectChecks(filter, {{deep, verdict(kVerdictAllowed, "j.k.l")}});
  filter.SetRules({{"k.l", RuleKind::Allow}, {"j.k.l", RuleKind::Block}});
  expectChecks(filter, {{deep, verdict(kVerdictBlockedByRule, "j.k.l")}});
}

TEST(FilterLists, FirstListKeepsTheNameAndWildcardsMerge) {
  // Len counts distinct names: x.y.z, dup.c, wild.d and own.e make 4. Duplicates within a list and
  // across lists add no entry.
  auto index = indexOf({
      {"first", {{"x.y.z", false}, {"dup.c", false}, {"dup.c", true}, {"wild.d", true}}},
      {"second", {{"x.y.z", true}, {"wild.d", false}, {"own.e", false}}},
  });
  EXPECT_EQ(index->Len(), 4u);
  Filter filter(index);
  // The wildcard flag from the second list merges onto x.y.z, but the name keeps "first" as its
  // source. dup.c turns into a wildcard through its own list's second entry.
  expectChecks(filter, {
                           {"x.y.z", verdict(kVerdictBlockedByList, "first")},
                           {"w.x.y.z", verdict(kVerdictBlockedByList, "first")},
                           {"w.dup.c", verdict(kVerdictBlockedByList, "first")},
                           // a later plain entry never takes a wildcard away
                           {"w.wild.d", verdict(kVerdictBlockedByList, "first")},
                           {"own.e", verdict(kVerdictBlockedByList, "second")},
                       });
}

// The verdict says whether the list a name belongs to (the first that held it) is a security
// list; a rule's verdict never does.
TEST(FilterLists, VerdictTellsASecurityListsBlock) {
  auto index = NewListIndex();
  // Ads is added first, so it owns both.test. That name then carries no Security flag even though
  // the security list Scams also holds it.
  ASSERT_TRUE(index->Add("Ads", std::vector<ListDomain>{{"both.test", false}}).ok());
  ASSERT_TRUE(index
                  ->Add("Scams",
                        std::vector<ListDomain>{
                            {"both.test", false}, {"evil.test", false}, {"bad.test", true}},
                        ListKind::Security)
                  .ok());
  Filter filter(index);
  filter.SetRules({{"ruled.bad.test", RuleKind::Block}});
  const struct {
    const char* name;
    std::string_view state;
    bool security;
  } cases[] = {
      {"evil.test", kVerdictBlockedByList, true},
      {"www.evil.test", kVerdictBlockedByList, true},
      {"x.bad.test", kVerdictBlockedByList, true},
      {"both.test", kVerdictBlockedByList, false},
      {"ruled.bad.test", kVerdictBlockedByRule, false},
      {"fine.test", kVerdictPass, false},
  };
  for (const auto& c : cases) {
    const Verdict v = filter.Check(c.name);
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.Security, c.security) << c.name;
  }
}

TEST(FilterLists, ListOfKnownNamesTakesAPositionButAddsNoEntry) {
  auto index = NewListIndex();
  const std::vector<ListDomain> items = {{"a.example", false}, {"b.example", false}};
  ASSERT_TRUE(index->Add("one", items).ok());
  // Every name in "two" is already held by "one". The value Add returns is 3, the number of
  // entries passed in, while Len stays 2.
  auto again = index->Add(
      "two",
      std::vector<ListDomain>{{"b.example", false}, {"b.example", true}, {"a.example", false}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(index->Len(), 2u);
  ASSERT_TRUE(index->Add("three", std::vector<ListDomain>{{"c.example", false}}).ok());
  Filter filter(index);
  // The wildcard from "two" merges onto b.example, so subdomains of b.example are blocked and
  // credited to "one". "three" still owns its new name, so taking a position without adding
  // entries does not upset later lists.
  expectChecks(filter, {
                           {"b.example", verdict(kVerdictBlockedByList, "one")},
                           {"x.b.example", verdict(kVerdictBlockedByList, "one")},
                           {"c.example", verdict(kVerdictBlockedByList, "three")},
                       });
}

TEST(FilterLists, EmptyIndexAndRulesPassEverything) {
  // A default-built Filter has no index, and SetLists(nullptr) is accepted; both give a pass for
  // every name tried.
  Filter filter;
  EXPECT_EQ(filter.ListDomainCount(), 0u);
  for (std::string_view name : {"", "x", "www.", "a.b.c"})
    EXPECT_EQ(filter.Check(name), Verdict{}) << name;
  filter.SetLists(nullptr);
  EXPECT_EQ(filter.Check("x").State, kVerdictPass);
  auto index = NewListIndex();
  // An empty list is accepted and adds no entries.
  ASSERT_TRUE(index->Add("empty", {}).ok());
  EXPECT_EQ(index->Len(), 0u);
}

TEST(FilterLists, RefusesListsPastSixteenBitPositions) {
  auto index = NewListIndex();
  const std::vector<ListDomain> none;
  // kMaxLists - 1 empty lists plus "the last" fill every position the index allows.
  for (size_t i = 0; i + 1 < ListIndex::kMaxLists; ++i) ASSERT_TRUE(index->Add("list", none).ok());
  const std::vector<ListDomain> last = {{"last.example", false}};
  ASSERT_TRUE(index->Add("the last", last).ok());
  const std::vector<ListDomain> extra = {{"extra.example", true}, {"last.example", true}};
  // The refused Add returns an error and changes nothing: extra.example is not added, and the
  // wildcard flag for last.example is not merged.
  auto refused = index->Add("one too many", extra);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(index->Len(), 1u);
  Filter filter(index);
  EXPECT_EQ(filter.Check("last.example"), verdict(kVerdictBlockedByList, "the last"));
  EXPECT_EQ(filter.Check("a.last.example"), Verdict{});  // the refused list's wildcard left no mark
  EXPECT_EQ(filter.Check("extra.example"), Verdict{});
}

// Many names of every length class, so that the table grows several times, the arena spans chunks
// and names with one- and two-byte length prefixes are both read back.
TEST(FilterLists, LargeIndexFindsEveryNameAndNothingElse) {
  // A fixed seed makes the 60000 names the same on every run. The numeric middle label keeps each
  // name distinct.
  std::mt19937 random(7);
  std::vector<std::string> names;
  for (int i = 0; i < 60000; ++i) {
    size_t length = 1 + random() % 40;
    if (i % 100 == 0) length = 120 + random() % 140;  // around the 128-byte prefix boundary
    std::string label(length, 'a');
    for (char& c : label) c = char('a' + random() % 26);
    names.push_back(label + "." + std::to_string(i) + ".test");
  }
  // The 127- and 128-byte labels sit on either side of the 128-byte prefix boundary.
  names.push_back(std::string(127, 'p') + ".test");
  names.push_back(std::string(128, 'q') + ".test");
  std::vector<ListDomain> items;
  for (const auto& n : names) items.push_back({n, false});
  auto index = NewListIndex();
  ASSERT_TRUE(index->Add("big", items).ok());
  EXPECT_EQ(index->Len(), names.size());
  Filter filter(index);
  for (const auto& n : names) ASSERT_EQ(filter.Check(n).Source, "big") << n;
  // A leading "x" changes the first label, so none of these names is listed. Every entry is exact,
  // so no parent covers them either.
  for (const auto& n : names) ASSERT_EQ(filter.Check("x" + n), Verdict{}) << n;
  // This name ends like the 127-p entry but is one byte shorter and must not match it.
  EXPECT_EQ(filter.Check(std::string(126, 'p') + ".test"), Verdict{});
}

TEST(FilterLists, NamesNoHostCanHaveAreSkipped) {
  // 40000 bytes is far longer than any DNS name can be.
  const std::string huge(40000, 'h');
  auto index = NewListIndex();
  auto added = index->Add("odd", std::vector<ListDomain>{{huge, true}, {"fine.example", false}});
  ASSERT_TRUE(added.ok());
  // Add succeeds and returns 2, the number of entries passed in, while only fine.example is
  // stored.
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(index->Len(), 1u);
}

TEST(Verdict, IsBlocked) {
  EXPECT_FALSE(verdict(kVerdictPass).IsBlocked());
  EXPECT_FALSE(verdict(kVerdictAllowed, "a").IsBlocked());
  EXPECT_TRUE(verdict(kVerdictBlockedByRule, "a").IsBlocked());
  EXPECT_TRUE(verdict(kVerdictBlockedByList, "a").IsBlocked());
  // Only the two blocked constants count as blocked. A plain "blocked" state string does not.
  EXPECT_FALSE(verdict("blocked", "a").IsBlocked());
}

// Builds the list verdict a security list would give, with Security set.
Verdict securityVerdict(std::string_view list) {
  Verdict v = verdict(kVerdictBlockedByList, list);
  v.Security = true;
  return v;
}

TEST(Verdict, JsonFormOmitsThePassSource) {
  const struct {
    Verdict verdict;
    std::string_view json;
  } cases[] = {
      {verdict(kVerdictPass, "leftover"), R"({"state":"pass"})"},
      {verdict(kVerdictAllowed, "x.y.z"), R"({"source":"x.y.z","state":"allowed"})"},
      {verdict(kVerdictBlockedByList, "Ads & \"trackers\""),
       R"({"source":"Ads & \"trackers\"","state":"blocked-by-list"})"},
      {verdict(kVerdictBlockedByRule, ""), R"({"source":"","state":"blocked-by-rule"})"},
      {securityVerdict("Scam"), R"({"security":true,"source":"Scam","state":"blocked-by-list"})"},
  };
  for (const auto& c : cases) {
    // Keys come out in alphabetical order for both json and ordered_json, so the conversion writes
    // them in that order. A pass drops its Source, an empty Source of another state is kept, and
    // "security" appears only in the case where it is true.
    EXPECT_EQ(nlohmann::json(c.verdict).dump(), c.json) << c.verdict.State;
    EXPECT_EQ(nlohmann::ordered_json(c.verdict).dump(), c.json) << c.verdict.State;
  }

  // A Verdict nests as an object when used as a value inside a larger document.
  nlohmann::ordered_json row = {{"domain", "x.y.z"}, {"verdict", verdict(kVerdictAllowed, "y.z")}};
  EXPECT_EQ(row.dump(), R"({"domain":"x.y.z","verdict":{"source":"y.z","state":"allowed"}})");
}

TEST(ParseRuleKind, ReadsOnlyTheTwoKinds) {
  EXPECT_EQ(ParseRuleKind("allow"), RuleKind::Allow);
  EXPECT_EQ(ParseRuleKind("block"), RuleKind::Block);
  // Matching is case-sensitive, and an empty string is no kind.
  EXPECT_EQ(ParseRuleKind("Block"), std::nullopt);
  EXPECT_EQ(ParseRuleKind(""), std::nullopt);
}

// Checks from many threads while rules and lists are replaced: every verdict must come from one
// whole installed state, never a torn or freed one.
TEST(FilterConcurrency, ChecksWhileTablesAreReplaced) {
  Filter filter;
  auto first = indexOf({{"first", {{"ads.test", true}}}});
  // Every table installed below gives ads.test one of the four verdicts the readers accept.
  // Verdict{} covers the time before any lists exist.
  auto second = indexOf({{"second", {{"ads.test", false}, {"other.test", false}}}});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      // A relaxed load is enough because stop only ends the loop; join provides the ordering
      // needed before bad is read.
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 100; ++i) {
          Verdict v = filter.Check("ads.test");
          bool ok = v == Verdict{} || v == verdict(kVerdictBlockedByList, "first") ||
                    v == verdict(kVerdictBlockedByList, "second") ||
                    v == verdict(kVerdictAllowed, "ads.test");
          if (!ok) bad.fetch_add(1);
        }
        // Pauses, as real query handlers have, keep the test quick on a busy machine.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // The writer alternates the two shared indexes on every step and replaces the rules on every
    // third step.
    filter.SetLists(i % 2 ? first : second);
    if (i % 3 == 0) filter.SetRules(i % 2 ? RuleTable{{"ads.test", RuleKind::Allow}} : RuleTable{});
    // This index is owned only by the filter, so the next SetLists drops it while readers may
    // still be checking against it.
    if (i % 10 == 0)
      filter.SetLists(indexOf({{"first", {{"ads.test", true}}}}));  // freed while in use
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace brelvane
