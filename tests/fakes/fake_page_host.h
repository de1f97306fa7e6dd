// A stand-in for the engine behind the block page: a real filter with a small list index (one
// advertising list and one security list), companies by name, recorded alerts with the store's
// once-per-key rule, and allow rules that go into the filter at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/dns/filter.h"
#include "core/services/blockpage/blockpage.h"

namespace brelvane {

// Implements BlockPageHost over a real Filter holding two lists, "Ads" and "Scam". Companies, the
// page token, alerts and allow rules are test-controlled state behind mu_.
class FakePageHost : public BlockPageHost {
 public:
  struct RaisedAlert {
    std::string kind, title, detail;
    std::optional<std::string> domain;
    std::string dedupe;
  };
  struct CompanyEntry {
    std::string name;
    std::optional<std::string> purpose;
    std::string group;
  };

  // The token PageToken returns until SetToken replaces it.
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

  FakePageHost() : filter_(nullptr) {
    auto index = NewListIndex();
    std::vector<ListDomain> ads = {{"ads.shop.test", false},    {"pixel.tracker.test", false},
                                   {"cdn.acme.test", false},    {"plain.blocked.test", false},
                                   {"metrics.app.test", false}, {"a.test", false}};
    std::vector<ListDomain> scam = {{"evil.scam.test", false}};
    (void)index->Add("Ads", ads);
    (void)index->Add("Scam", scam);
    // Both lists go into the filter at construction; hosts on "Scam" count as security blocks.
    filter_.SetLists(std::move(index));
  }

  Verdict Check(std::string_view host) override { return filter_.Check(host); }

  bool IsSecurityBlock(std::string_view host) override {
    Verdict v = filter_.Check(host);
    // True only for a list block whose source is "Scam": evil.scam.test gives true and
    // ads.shop.test gives false. Once AllowSite has allowed a host, its state is no longer a list
    // block, so it gives false.
    return v.State == kVerdictBlockedByList && v.Source == "Scam";
  }

  std::string PageToken() override {
    std::lock_guard lock(mu_);
    return token_;
  }

  std::optional<Company> CompanyOf(std::string_view host) override {
    std::lock_guard lock(mu_);
    // Exact-name lookup with no parent-domain fallback: a company set for cdn.acme.test is not
    // found for x.cdn.acme.test.
    auto it = companies_.find(std::string(host));
    if (it == companies_.end()) return std::nullopt;
    Company c;
    c.Name = it->second.name;
    if (it->second.purpose) c.Purpose = std::string_view(*it->second.purpose);
    c.Group = it->second.group;
    return c;
  }

  std::string DeviceLabel(const IPAddr& client, bool thisComputer) override {
    return thisComputer ? "This computer" : "Device " + client.String();
  }

  void Alert(std::string_view kind, std::string_view title, std::string_view detail,
             std::optional<std::string_view> domain, std::string_view dedupe,
             std::string_view) override {
    std::lock_guard lock(mu_);
    // The dedupe key is the once-only rule: the first alert with a key is kept, and later ones
    // with the same key are dropped even if their other fields differ. The last argument is
    // ignored.
    if (!keys_.insert(std::string(dedupe)).second) return;
    RaisedAlert a{std::string(kind), std::string(title), std::string(detail), std::nullopt,
                  std::string(dedupe)};
    if (domain) a.domain = std::string(*domain);
    alerts_.push_back(std::move(a));
  }

  Result<void> AllowSite(std::string_view host) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so AllowCalls includes calls refused under
    // FailAllow(true).
    ++allowCalls_;
    // Under FailAllow(true) the rule table and the filter stay unchanged.
    if (failAllow_) return Fail(ErrorKind::Full, "disk full");
    rules_[std::string(host)] = RuleKind::Allow;
    // The whole accumulated table is re-sent each time, so every earlier allow stays in force and
    // the next Check sees the new one.
    filter_.SetRules(rules_);
    return Ok();
  }

  // Test controls.
  void SetCompany(const std::string& host, CompanyEntry entry) {
    std::lock_guard lock(mu_);
    companies_[host] = std::move(entry);
  }
  void SetToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  void FailAllow(bool fail) {
    std::lock_guard lock(mu_);
    failAllow_ = fail;
  }
  std::vector<RaisedAlert> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  int AllowCalls() {
    std::lock_guard lock(mu_);
    return allowCalls_;
  }

 private:
  Filter filter_;
  std::mutex mu_;
  std::string token_ = kToken;
  std::map<std::string, CompanyEntry> companies_;
  std::set<std::string> keys_;
  std::vector<RaisedAlert> alerts_;
  RuleTable rules_;
  bool failAllow_ = false;
  int allowCalls_ = 0;
};

}  // namespace brelvane
