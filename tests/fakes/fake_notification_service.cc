/*
 * Runs a fake desktop notification service on a thread of its own and records each Notify call for
 * tests to read. Start launches serve, which pushes a private GMainContext, connects to the
 * session bus, exports the interface parsed from kInterface and asks to own the well-known name.
 * The Glue callbacks run on that thread and share received_, ready_ and failure_ with the test's
 * thread under mu_, waking changed_ after every change. Start blocks until ready_ or failure_ is
 * set, WaitFor blocks until enough calls arrive, and the destructor quits the loop and joins the
 * thread.
 */
#include "tests/fakes/fake_notification_service.h"

#include <gio/gio.h>

namespace brelvane::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

struct FakeNotificationService::Glue {
  // Dispatches on the method name alone. Notify is recorded, GetCapabilities and
  // GetServerInformation return fixed values, and CloseNotification or anything else gets an empty
  // reply.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar* appName = nullptr;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      guint32 replaces = 0;
      // The "&s" forms borrow strings from parameters; push_back below copies them while
      // parameters is still alive. The nullptr targets skip the action list, the hints and the
      // timeout.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary,
                    &body, nullptr, nullptr, nullptr);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu_);
        self->received_.push_back({appName, icon, summary, body});
        // The id is the count received so far, so the first Notify gets 1 and the third gets 3; an
        // id is never handed out twice within one service.
        id = static_cast<guint32>(self->received_.size());
      }
      // Notified after the lock is released, so a waiter in WaitFor or Start can take mu_ at once.
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      // The trailing nullptr ends the array for the "^as" format.
      const gchar* capabilities[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "brelvane tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Called on the service thread once the bus confirms that the name is owned; this is the event
  // Start waits for.
  static void onAcquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    {
      std::lock_guard lock(self->mu_);
      self->ready_ = true;
    }
    self->changed_.notify_all();
  }

  static void onLost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    {
      std::lock_guard lock(self->mu_);
      // Sets a failure only if the name was never acquired; losing it after ready_ just wakes any
      // waiters.
      if (!self->ready_) self->failure_ = "could not own the notification service's name";
    }
    self->changed_.notify_all();
  }
};

// On timeout or failure this returns an Io error carrying the reason, or "no answer" if neither
// flag was set; the unique_ptr then goes out of scope and the destructor stops the thread.
Result<std::unique_ptr<FakeNotificationService>> FakeNotificationService::Start() {
  std::unique_ptr<FakeNotificationService> service(new FakeNotificationService());
  // The raw pointer stays valid for the thread's whole life because the destructor joins the
  // thread before the object is freed.
  service->thread_ = std::thread([raw = service.get()] { raw->serve(); });
  std::unique_lock lock(service->mu_);
  service->changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return service->ready_ || !service->failure_.empty(); });
  if (!service->ready_) {
    const std::string why = service->failure_.empty() ? "no answer" : service->failure_;
    lock.unlock();
    return Fail(ErrorKind::Io, "fake notification service: " + why);
  }
  lock.unlock();
  return service;
}

void FakeNotificationService::serve() {
  GMainContext* context = g_main_context_new();
  // Pushed before the bus is fetched, so the bus callbacks and name-ownership callbacks dispatch
  // on this thread's loop rather than on the test thread's default context.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusNodeInfo* node = nullptr;
  guint owner = 0;
  if (bus == nullptr) {
    std::lock_guard lock(mu_);
    failure_ = std::string("no session bus: ") + (error != nullptr ? error->message : "");
  } else {
    node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&Glue::onCall, nullptr, nullptr, {}};
    // interfaces[0] is the single interface declared in kInterface.
    g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    owner = g_bus_own_name_on_connection(bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE, &Glue::onAcquired,
                                         &Glue::onLost, this, nullptr);
  }
  if (error != nullptr) g_error_free(error);
  // Without a bus, this is what wakes Start early with the failure instead of letting it sit out
  // the full 10 seconds.
  changed_.notify_all();
  {
    std::lock_guard lock(mu_);
    // Written under mu_ because the destructor reads loop_ from the test's thread.
    loop_ = g_main_loop_new(context, FALSE);
  }
  // The loop runs only with a bus; without one, serve tears down at once and leaves the loop for
  // the destructor to unref.
  if (bus != nullptr) g_main_loop_run(loop_);
  // Teardown runs after the loop has quit, in reverse order of setup.
  if (owner != 0) g_bus_unown_name(owner);
  if (node != nullptr) g_dbus_node_info_unref(node);
  if (bus != nullptr) g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

FakeNotificationService::~FakeNotificationService() {
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(mu_);
    // The loop pointer is copied under the lock because serve sets it on the other thread.
    loop = loop_;
  }
  if (loop != nullptr) g_main_loop_quit(loop);
  if (thread_.joinable()) thread_.join();
  // The unref waits until after the join, so the loop is never freed while serve still uses it.
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

std::vector<FakeNotificationService::Notification> FakeNotificationService::WaitFor(
    size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // On timeout every notification so far is returned even if there are fewer than count; a count
  // of 0 returns at once.
  changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  return received_;
}

}  // namespace brelvane::testing
