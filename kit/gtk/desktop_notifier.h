// Notifications through the desktop notification service (org.freedesktop.Notifications on the
// session bus). Everything happens on the main thread and nothing waits: the bus connection is
// made asynchronously at start, notifications posted before it is ready wait in order, and each
// is one asynchronous Notify call whose answer is only read for a failure, logged once.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace brelvane::kit {

class DesktopNotifier {
 public:
  using LogFn = void (*)(std::string_view text);

  DesktopNotifier(std::string appName, LogFn logLine);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // The icon shown with each notification (a file path); empty for none.
  void SetIconPath(std::string path) { iconPath_ = std::move(path); }

  // Sends one notification; the texts are ready for the service (notification_text.h). Main
  // thread only.
  void Send(std::string summary, std::string body);

 private:
  static void onBus(GObject* source, GAsyncResult* result, gpointer self);
  static void onNotified(GObject* source, GAsyncResult* result, gpointer self);
  void notify(const std::string& summary, const std::string& body);
  void logFailureOnce(const char* what, const GError* error);

  const std::string appName_;
  const LogFn logLine_;
  std::string iconPath_;
  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  bool connecting_ = false;
  bool busFailed_ = false;
  bool failureLogged_ = false;
  std::deque<std::pair<std::string, std::string>> waiting_;
};

}  // namespace brelvane::kit
