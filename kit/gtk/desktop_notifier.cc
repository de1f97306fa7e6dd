/*
 * Shows desktop notifications by calling Notify on the freedesktop notification service over the
 * session bus, without blocking. Send calls notify at once once the bus is known; until then it
 * queues the texts and starts a single asynchronous bus request. onBus then sends the queue in
 * order, or on failure drops it and makes every later Send a no-op. One cancellable covers the bus
 * request and every call, and the destructor cancels it so late callbacks see G_IO_ERROR_CANCELLED
 * and leave the freed notifier alone.
 */
#include "kit/gtk/desktop_notifier.h"

namespace brelvane::kit {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The desktop file the service may take the application's name and icon from.
constexpr const char* kDesktopEntry = "app.brelvane.desktop";

}  // namespace

DesktopNotifier::DesktopNotifier(std::string appName, LogFn logLine)
    : appName_(std::move(appName)), logLine_(logLine), cancel_(g_cancellable_new()) {}

DesktopNotifier::~DesktopNotifier() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopNotifier::Send(std::string summary, std::string body) {
  if (bus_ != nullptr) {
    notify(summary, body);
    return;
  }
  // After the bus could not be had, notifications are dropped without another attempt.
  if (busFailed_) return;
  waiting_.emplace_back(std::move(summary), std::move(body));
  // Only the first waiting Send starts a request; the others just join the queue.
  if (!connecting_) {
    connecting_ = true;
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, &DesktopNotifier::onBus, this);
  }
}

void DesktopNotifier::onBus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  // This is checked before self is used, since after cancellation the notifier may no longer
  // exist.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the notifier is gone
  }
  auto* notifier = static_cast<DesktopNotifier*>(self);
  notifier->connecting_ = false;
  if (bus == nullptr) {
    notifier->busFailed_ = true;
    notifier->waiting_.clear();
    notifier->logFailureOnce("no session bus for notifications", error);
    g_error_free(error);
    return;
  }
  notifier->bus_ = bus;
  while (!notifier->waiting_.empty()) {
    auto [summary, body] = std::move(notifier->waiting_.front());
    notifier->waiting_.pop_front();
    notifier->notify(summary, body);
  }
}

void DesktopNotifier::notify(const std::string& summary, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  // Replaces id 0 asks for a new notification rather than an update, actions are empty, and a
  // timeout of -1 leaves the display time to the service.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, iconPath_.c_str(),
                                       summary.c_str(), body.c_str(), &actions, &hints, -1);
  // Calls on one connection are sent in the order they are made, so notifications keep theirs.
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         &DesktopNotifier::onNotified, this);
}

void DesktopNotifier::onNotified(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // The returned notification id is not used; only an error matters here.
  if (reply != nullptr) g_variant_unref(reply);
  if (error == nullptr) return;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    static_cast<DesktopNotifier*>(self)->logFailureOnce("could not show a notification", error);
  }
  g_error_free(error);
}

void DesktopNotifier::logFailureOnce(const char* what, const GError* error) {
  // With no log function nothing is logged, and the flag stays unset.
  if (failureLogged_ || logLine_ == nullptr) return;
  failureLogged_ = true;
  logLine_(std::string(what) + ": " + (error != nullptr ? error->message : "unknown error"));
}

}  // namespace brelvane::kit
