// The window backend: a GtkApplication (so the session manager's end-of-session request reaches
// us as "query-end") with one window holding the app view (app_view.h), the menu bar
// (application_menu.h), the menu-bar item (indicator_tray.h) and notifications over the session
// bus (desktop_notifier.h). Work reaches the main thread through one queue drained by an idle
// source, so work posted in order runs in order; the quit signals are read from a signalfd watched
// by the main loop. The dock icon is the window's taskbar entry.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/children_linux.h"
#include "core/base/guarded.h"
#include "core/base/text.h"
#include "kit/gtk/app_address.h"
#include "kit/gtk/app_view.h"
#include "kit/gtk/application_menu.h"
#include "kit/gtk/desktop_notifier.h"
#include "kit/gtk/gtk_module.h"
#include "kit/gtk/indicator_tray.h"
#include "kit/gtk/notification_text.h"

namespace brelvane::kit {
namespace {

constexpr const char* kIndicatorId = "brelvane";
// How long the end waits at most for WebKit's processes to end, and how often it looks.
constexpr gint64 kWebKitEndUS = 10'000'000;
constexpr gulong kWebKitLookUS = 10'000;

class GtkKit final : public Kit {
 public:
  explicit GtkKit(const GtkModuleHost& host)
      : host_(host), mainThread_(std::this_thread::get_id()) {}

  ~GtkKit() override {
    {
      Locked queue(queue_);
      queue->ended = true;
      queue->work.clear();
    }
    if (signalWatch_ != 0) g_source_remove(signalWatch_);
    if (signalFd_ >= 0) close(signalFd_);
    tray_.reset();
    menu_.reset();
    notifier_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    view_.reset();
    if (application_ != nullptr) g_object_unref(application_);
  }

  // GTK on the display, and the application registered so that windows can be made before the
  // loop runs.
  Result<void> start() {
    g_set_prgname("brelvane");
    g_set_application_name(host_.settings.name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
      return Fail(ErrorKind::Io, "GTK cannot open the display");
    // Our own single-instance lock decides who runs; the bus name would only be a second one.
    application_ = gtk_application_new(host_.settings.uniqueId.c_str(), G_APPLICATION_NON_UNIQUE);
    g_object_set(application_, "register-session", TRUE, nullptr);
    g_signal_connect(application_, "activate", G_CALLBACK(&GtkKit::onActivate), this);
    g_signal_connect(application_, "query-end", G_CALLBACK(&GtkKit::onQueryEnd), this);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return Fail(ErrorKind::Other, "the application could not start: " + text);
    }
    // The application lives in the menu bar: no window, shown or not, decides when it ends.
    g_application_hold(G_APPLICATION(application_));
    notifier_ = std::make_unique<DesktopNotifier>(host_.settings.name, host_.logLine);
    tray_ = std::make_unique<IndicatorTray>(kIndicatorId, host_.logLine);
    menu_ = std::make_unique<ApplicationMenu>(
        application_, host_.settings.name,
        StandardActions{.quit = [this] { considerQuit(); },
                        .minimise =
                            [this] {
                              if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
                            },
                        .close =
                            [this] {
                              if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
                            },
                        .edit =
                            [this](const char* command) {
                              if (view_ != nullptr) view_->Edit(command);
                            }});
    dockVisible_ = !host_.settings.startWithoutDockIcon;
    return Ok();
  }

  std::string_view BackendName() const override { return "gtk"; }

  Result<void> Run() override {
    signalFd_ = host_.openQuitSignalFd != nullptr ? host_.openQuitSignalFd() : -1;
    if (signalFd_ < 0) return Fail(ErrorKind::Io, "cannot read the quit signals");
    signalWatch_ = g_unix_fd_add(signalFd_, G_IO_IN, &GtkKit::onSignal, this);
    const int status = g_application_run(G_APPLICATION(application_), 0, nullptr);
    {
      Locked queue(queue_);
      queue->ended = true;
      queue->work.clear();
    }
    endWebKit();
    if (status != 0)
      return Fail(ErrorKind::Other,
                  "the window's event loop ended with status " + std::to_string(status));
    return Ok();
  }

  void Quit() override {
    PostToMain([this] { considerQuit(); });
  }

  void PostToMain(std::function<void()> work) override {
    bool schedule = false;
    {
      Locked queue(queue_);
      if (queue->ended) return;
      queue->work.push_back(std::move(work));
      schedule = !queue->drainScheduled;
      queue->drainScheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkKit::drainQueue, this, nullptr);
  }

  void RunOnMain(std::function<void()> work) override {
    if (onMainThread()) {
      work();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    PostToMain([work = std::move(work), done] {
      work();
      done->set_value();
    });
    // Work dropped because the loop has ended takes its promise with it.
    try {
      finished.get();
    } catch (const std::future_error&) {
    }
  }

  Result<void> CreateWindow(const WindowSettings& settings) override {
    Result<void> made = Ok();
    RunOnMain([&] { made = createWindow(settings); });
    return made;
  }

  void ShowWindow() override {
    RunOnMain([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(window_);
      applyDockIcon();
    });
  }

  void HideWindow() override {
    RunOnMain([this] {
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }

  void RestoreWindow() override {
    RunOnMain([this] {
      if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }

  void FocusWindow() override {
    RunOnMain([this] {
      if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void SetApplicationMenu(const Menu& menu) override {
    RunOnMain([this, &menu] { menu_->Set(menu); });
  }

  void SetTrayIcon(std::span<const uint8_t> png) override {
    RunOnMain([this, png] {
      const std::string path = tray_->SetIcon(png);
      if (!path.empty()) notifier_->SetIconPath(path);
      setWindowIcon(png);
    });
  }

  void SetTrayTooltip(std::string_view text) override {
    RunOnMain([this, text] { tray_->SetTooltip(text); });
  }

  void SetTrayLabel(std::string_view text) override {
    RunOnMain([this, text] { tray_->SetLabel(text); });
  }

  void SetTrayMenu(const Menu& menu) override {
    RunOnMain([this, &menu] { tray_->SetMenu(menu); });
  }

  Result<void> OpenAddress(std::string_view address) override {
    Result<void> opened = Ok();
    RunOnMain([&] { opened = openOutside(address); });
    return opened;
  }

  Result<void> SetClipboardText(std::string_view text) override {
    if (!IsValidUtf8(text)) return Fail(ErrorKind::Invalid, "The text could not be copied");
    RunOnMain([text] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    });
    return Ok();
  }

  void ShowNotification(std::string_view title, std::string_view body) override {
    // The texts are copied before anything is queued; the queue keeps their order.
    PostToMain(
        [this, summary = NotificationSummary(title), text = NotificationBody(body)]() mutable {
          notifier_->Send(std::move(summary), std::move(text));
        });
  }

  void SetDockIconVisible(bool visible) override {
    auto change = [this, visible] {
      dockVisible_ = visible;
      applyDockIcon();
    };
    if (onMainThread()) {
      change();
    } else {
      PostToMain(change);
    }
  }

  bool SessionIsEnding() const override { return sessionEnding_.load(); }

 private:
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

  Result<void> createWindow(const WindowSettings& settings) {
    if (window_ != nullptr) return Fail(ErrorKind::Exists, "the window exists already");
    windowSettings_ = settings;
    AppViewHost viewHost;
    viewHost.findFile = host_.findFile;
    viewHost.runtimeScript = host_.runtimeScript;
    viewHost.call = host_.settings.call;
    viewHost.postToMain = [this](std::function<void()> work) { PostToMain(std::move(work)); };
    viewHost.setClipboardText = [this](std::string_view text) { return SetClipboardText(text); };
    viewHost.openOutside = [this](std::string_view address) { return openOutside(address); };
    viewHost.logLine = host_.logLine;
    viewHost.logDebug = host_.logDebug;
    view_ = std::make_unique<AppView>(std::move(viewHost));

    window_ = gtk_application_window_new(application_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_role(window, settings.name.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry limits{};
    limits.min_width = settings.minWidth;
    limits.min_height = settings.minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (windowIcon_ != nullptr) gtk_window_set_icon(window, windowIcon_);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show(view_->widget());
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkKit::onDelete), this);
    applyDockIcon();
    if (!settings.hidden) gtk_widget_show(window_);
    return Ok();
  }

  void applyDockIcon() {
    if (window_ == nullptr) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), !dockVisible_);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), !dockVisible_);
  }

  void setWindowIcon(std::span<const uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (windowIcon_ != nullptr) g_object_unref(windowIcon_);
      windowIcon_ = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
      gtk_window_set_default_icon(windowIcon_);
      if (window_ != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), windowIcon_);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  Result<void> openOutside(std::string_view address) {
    const std::string target(address);
    if (ClassifyNavigation(target) != Navigation::kOpenOutside) {
      return Fail(ErrorKind::Invalid, "Only web and mail addresses can be opened");
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "no program opens it";
      if (error != nullptr) g_error_free(error);
      return Fail(ErrorKind::Other, text);
    }
    return Ok();
  }

  // WebKit's processes (the page's and the network's) end by themselves only once they see this
  // process gone, and the network process writes on into the user's home meanwhile (its disk
  // cache, its stores). So the window and its view are closed first, and the program ends only
  // once they have ended, or after kWebKitEndUS.
  void endWebKit() {
    const auto webKitRunning = [] {
      return std::ranges::any_of(RunningChildren(), [](const ChildProcess& child) {
        return child.name.starts_with("WebKit");
      });
    };
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_.reset();
    const gint64 end = g_get_monotonic_time() + kWebKitEndUS;
    // WebKit finishes its part of the closing on the main loop.
    while (true) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (!webKitRunning() || g_get_monotonic_time() >= end) break;
      g_usleep(kWebKitLookUS);
    }
  }

  // Asks the application's own rules whether it may end; ends the loop when they agree.
  void considerQuit() {
    if (quitAccepted_) return;
    if (host_.settings.shouldQuit && !host_.settings.shouldQuit()) return;
    quitAccepted_ = true;
    g_application_quit(G_APPLICATION(application_));
  }

  static gboolean drainQueue(gpointer data) {
    auto* self = static_cast<GtkKit*>(data);
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        Locked queue(self->queue_);
        if (queue->work.empty() || self->quitAccepted_) {
          queue->drainScheduled = false;
          return G_SOURCE_REMOVE;
        }
        batch.swap(queue->work);
      }
      for (auto& work : batch) work();
    }
  }

  static void onActivate(GtkApplication*, gpointer data) {
    auto* self = static_cast<GtkKit*>(data);
    if (self->started_) return;
    self->started_ = true;
    if (self->host_.settings.onStarted) self->host_.settings.onStarted();
  }

  static void onQueryEnd(GtkApplication*, gpointer data) {
    auto* self = static_cast<GtkKit*>(data);
    self->sessionEnding_ = true;
    self->considerQuit();
  }

  static gboolean onSignal(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkKit*>(data);
    for (;;) {
      const QuitSignal signal = self->host_.readQuitSignal(fd);
      if (signal == QuitSignal::kNone) break;
      if (signal == QuitSignal::kInterrupt) {
        if (self->host_.settings.onInterrupt) {
          self->host_.settings.onInterrupt();
        } else {
          self->considerQuit();
        }
      } else {
        self->sessionEnding_ = true;
        self->considerQuit();
      }
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkKit*>(data);
    const auto& onClosing = self->windowSettings_.onClosing;
    if (onClosing && onClosing() == CloseAction::kCancel) return TRUE;
    // Closing for good would take the page with it; the one window is only ever hidden.
    gtk_widget_hide(self->window_);
    return TRUE;
  }

  const GtkModuleHost host_;
  const std::thread::id mainThread_;

  // Work posted to the main thread, refused once the loop has ended; one drain is scheduled at
  // a time.
  struct WorkQueue {
    std::deque<std::function<void()>> work;
    bool drainScheduled = false;
    bool ended = false;
  };
  Guarded<WorkQueue> queue_;

  std::atomic<bool> sessionEnding_{false};

  // Main thread only.
  GtkApplication* application_ = nullptr;
  GtkWidget* window_ = nullptr;
  GdkPixbuf* windowIcon_ = nullptr;
  WindowSettings windowSettings_;
  std::unique_ptr<AppView> view_;
  std::unique_ptr<ApplicationMenu> menu_;
  std::unique_ptr<IndicatorTray> tray_;
  std::unique_ptr<DesktopNotifier> notifier_;
  int signalFd_ = -1;
  guint signalWatch_ = 0;
  bool dockVisible_ = true;
  bool started_ = false;
  bool quitAccepted_ = false;
};

}  // namespace
}  // namespace brelvane::kit

extern "C" __attribute__((visibility("default"))) brelvane::kit::Kit* brelvane_new_gtk_kit(
    const brelvane::kit::GtkModuleHost& host, std::string& error) {
  auto kit = std::make_unique<brelvane::kit::GtkKit>(host);
  if (auto started = kit->start(); !started.ok()) {
    error = started.error();
    return nullptr;
  }
  return kit.release();
}
