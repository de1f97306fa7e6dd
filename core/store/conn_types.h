// The records the connection monitor hands to the rest of the system: per-connection traffic for
// the store's hourly connection table (ConnDelta), and the two lists it publishes on the engine
// (applications' listening ports, applications still connected to a name that is blocked now).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brelvane {

// One connection's traffic since the monitor's previous pass. No JSON form.
struct ConnDelta {
  std::string App;
  bool IsSystem = false;
  std::string Proto;  // "TCP" or "UDP"
  std::string IP;     // remote address text
  uint16_t Port = 0;  // remote port
  bool Incoming = false;
  std::optional<std::string> Host;  // the name this computer last looked the address up as
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;

  friend bool operator==(const ConnDelta&, const ConnDelta&) = default;
};

// A listening port of an application: {"app", "port", "isSystem"}.
struct OpenPort {
  std::string App;
  uint16_t Port = 0;
  bool IsSystem = false;

  friend bool operator==(const OpenPort&, const OpenPort&) = default;
};

// An application still connected to a name that is blocked now: {"app", "host"}.
struct StillConnected {
  std::string App;
  std::string Host;

  friend bool operator==(const StillConnected&, const StillConnected&) = default;
};

template <class Json>
void to_json(Json& j, const OpenPort& p) {
  j = Json::object();
  j["app"] = p.App;
  j["port"] = p.Port;
  j["isSystem"] = p.IsSystem;
}

template <class Json>
void to_json(Json& j, const StillConnected& s) {
  j = Json::object();
  j["app"] = s.App;
  j["host"] = s.Host;
}

}  // namespace brelvane
