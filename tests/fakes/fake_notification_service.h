// A stand-in for the desktop notification service: owns org.freedesktop.Notifications on the
// session bus (the private one of dbus-run-session in the tests) and records every Notify call.
// It answers on a thread of its own with its own main context, so the test's thread stays free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"

typedef struct _GMainLoop GMainLoop;

namespace brelvane::testing {

class FakeNotificationService {
 public:
  struct Notification {
    std::string appName;
    std::string icon;
    std::string summary;
    std::string body;
  };

  // Starts the service and waits until it owns the name on the session bus.
  static Result<std::unique_ptr<FakeNotificationService>> Start();
  ~FakeNotificationService();

  // Every notification so far, once at least `count` have arrived or `timeout` has passed.
  std::vector<Notification> WaitFor(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Glue;
  FakeNotificationService() = default;
  void serve();

  std::thread thread_;
  GMainLoop* loop_ = nullptr;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Notification> received_;  // guarded by mu_
  bool ready_ = false;                  // guarded by mu_
  std::string failure_;                 // guarded by mu_
};

}  // namespace brelvane::testing
