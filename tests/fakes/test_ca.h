// A certificate authority made at test time, and one server certificate it signed, written as PEM
// files into a fresh temporary folder (removed again by the destructor). Clients that trust
// CaFile run the real TLS name check against the server's addresses and names.
#pragma once

#include <string>
#include <vector>

namespace brelvane::fakes {

class TestCA {
 public:
  // The server certificate names every address in ips (IP entries) and every name in dnsNames.
  TestCA(const std::vector<std::string>& ips, const std::vector<std::string>& dnsNames);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CaFile() const { return caFile_; }
  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }

 private:
  std::string dir_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace brelvane::fakes
