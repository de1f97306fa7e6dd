// The headless backend: the main thread's event loop is a queue of work and the quit signals; the
// interface is served over HTTP (web_server.h), and what a window system would show (the window,
// the menu-bar item, the dock icon, notifications) is written to the log instead, so a headless
// run can be followed and checked.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/files.h"
#include "core/base/guarded.h"
#include "core/base/host_os.h"
#include "core/base/log.h"
#include "core/base/port_text.h"
#include "core/base/text.h"
#include "kit/backends.h"
#include "kit/quit_signals.h"
#include "kit/web/page_token_file.h"
#include "kit/web/web_server.h"

namespace brelvane::kit {
namespace {

// The port of the last run, beside the page token (kPageTokenFileName).
constexpr const char* kPagePortFileName = "page-port";

std::string menuSummary(const Menu& menu) {
  std::string out;
  for (const Menu::Item& item : menu.items()) {
    if (!out.empty()) out += " | ";
    switch (item.kind) {
      case Menu::Kind::kSeparator:
        out += "-";
        break;
      case Menu::Kind::kRole:
        out += "(standard menu)";
        break;
      case Menu::Kind::kSubmenu:
        out += item.text + " ›";
        break;
      case Menu::Kind::kItem:
        out += item.enabled ? item.text : "[" + item.text + "]";
        break;
    }
  }
  return out;
}

class WebKit final : public Kit {
 public:
  explicit WebKit(const AppSettings& settings)
      : settings_(settings), mainThread_(std::this_thread::get_id()) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    signalFd_ = OpenQuitSignalFd();
  }

  ~WebKit() override {
    server_.reset();
    if (wakeFd_ >= 0) close(wakeFd_);
    if (signalFd_ >= 0) close(signalFd_);
  }

  Result<void> startServer() {
    const std::string& folder = settings_.dataFolder;
    Result<PageTokenSource> token = PageTokenSource{NewPageToken(), ""};
    if (!folder.empty()) {
      token = LoadOrMakePageToken(JoinPath(folder, kPageTokenFileName), NewPageToken);
    }
    BV_RETURN_IF_ERROR(token);
    if (!LooksLikePageToken(token->token))
      return Fail(ErrorKind::Other, "cannot make the page token");
    if (!token->note.empty()) LogLine(token->note);

    // BRELVANE_UI_PORT names the port (0: any free one; the program refused any other value at
    // start); without it the port of the last run is tried first, whatever chose that one, so
    // that a page left open gets in again by itself (a page's origin is its port: one open at
    // another port cannot follow the program there).
    const std::string portFile = folder.empty() ? "" : JoinPath(folder, kPagePortFileName);
    std::optional<uint16_t> port;
    if (const char* text = std::getenv("BRELVANE_UI_PORT"); text != nullptr && *text != '\0') {
      port = ParsePortText(text).value_or(0);
    }
    Result<std::unique_ptr<WebServer>> server = Fail(ErrorKind::Busy, "no port tried");
    std::optional<uint16_t> lastPort;
    if (!port && !portFile.empty()) {
      if (auto saved = ReadWholeFile(portFile)) {
        if (auto last = ParsePortText(TrimSpace(*saved)); last && *last != 0) {
          lastPort = *last;
          server = WebServer::Start({*last, token->token, settings_.call});
        }
      }
    }
    if (!server.ok()) server = WebServer::Start({port.value_or(0), token->token, settings_.call});
    BV_RETURN_IF_ERROR(server);
    // Whatever holds the old port now cannot pass for this program (page_session.h): a page left
    // open there says it cannot reach Brelvane. The user is told where the interface went, and
    // the old port stays the one to try first, so that once it is free again the next run is
    // back at the address that pages and bookmarks know.
    const bool movedAway = lastPort && *lastPort != (*server)->port();
    if (movedAway) {
      LogLine("the interface's address http://127.0.0.1:" + std::to_string(*lastPort) +
              "/ is taken by another program; pages open there cannot reach Brelvane: open the "
              "address below");
    }
    server_ = std::move(*server);
    if (!portFile.empty() && !movedAway) {
      const std::string text = std::to_string(server_->port()) + "\n";
      if (auto kept = WriteFileAtomically(portFile, portFile + ".new", text, 0600); !kept.ok()) {
        LogLine("cannot keep the interface port: " + kept.error());
      }
    }
    std::printf("%s\n", InterfaceNote().c_str());
    std::fflush(stdout);
    return Ok();
  }

  std::string_view BackendName() const override { return "web"; }

  // Set once in startServer, before the kit is handed out; read-only afterwards.
  std::string InterfaceNote() const override { return "Brelvane interface: " + server_->address(); }

  Result<void> Run() override {
    if (wakeFd_ < 0) return Fail(ErrorKind::Io, "cannot make the event loop's wake-up");
    if (signalFd_ < 0) return Fail(ErrorKind::Io, "cannot read the quit signals");
    running_ = true;
    if (settings_.onStarted) settings_.onStarted();
    while (!quitAccepted_) {
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) handleSignal(ReadQuitSignal(signalFd_));
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
      }
      drainQueue();
    }
    Locked queue(queue_);
    queue->ended = true;
    queue->work.clear();
    return Ok();
  }

  void Quit() override {
    PostToMain([this] { considerQuit(); });
  }

  void PostToMain(std::function<void()> work) override {
    {
      Locked queue(queue_);
      if (queue->ended) return;
      queue->work.push_back(std::move(work));
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }

  void RunOnMain(std::function<void()> work) override {
    if (std::this_thread::get_id() == mainThread_) {
      work();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      Locked queue(queue_);
      if (queue->ended) return;
      queue->work.push_back([work = std::move(work), done] {
        work();
        done->set_value();
      });
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    // The loop either runs the work or, once it has ended, drops it (and with it the promise).
    try {
      finished.get();
    } catch (const std::future_error&) {
    }
  }

  Result<void> CreateWindow(const WindowSettings& settings) override {
    window_ = settings;
    return startServer();
  }

  void ShowWindow() override {
    RunOnMain([this] {
      windowShown_ = true;
      LogLine("window shown");
    });
  }
  void HideWindow() override {
    RunOnMain([this] {
      windowShown_ = false;
      LogLine("window hidden");
    });
  }
  void RestoreWindow() override {}
  void FocusWindow() override {}

  void SetApplicationMenu(const Menu& menu) override {
    RunOnMain([summary = menuSummary(menu)] { LogLine("application menu: " + summary); });
  }

  void SetTrayIcon(std::span<const uint8_t> png) override {
    RunOnMain([size = png.size()] { LogLine("tray icon: " + std::to_string(size) + " bytes"); });
  }
  void SetTrayTooltip(std::string_view text) override {
    RunOnMain([text = std::string(text)] { LogLine("tray tooltip: " + text); });
  }
  void SetTrayLabel(std::string_view text) override {
    RunOnMain([this, text = std::string(text)] {
      if (trayLabel_ == text) return;
      trayLabel_ = text;
      LogLine("tray label: " + text);
    });
  }
  void SetTrayMenu(const Menu& menu) override {
    RunOnMain([this, summary = menuSummary(menu)] {
      if (trayMenu_ == summary) return;
      trayMenu_ = summary;
      LogLine("tray menu: " + summary);
    });
  }

  Result<void> OpenAddress(std::string_view address) override {
    LogLine("open address: " + std::string(address));
    return Ok();
  }
  Result<void> SetClipboardText(std::string_view text) override {
    RunOnMain([this, text = std::string(text)] { clipboard_ = text; });
    LogLine("clipboard: " + std::to_string(text.size()) + " bytes");
    return Ok();
  }

  void ShowNotification(std::string_view title, std::string_view body) override {
    PostToMain([title = std::string(title), body = std::string(body)] {
      LogLine("notification: " + title + " — " + body);
    });
  }

  void SetDockIconVisible(bool visible) override {
    // What the window's presence is called there: on Linux the tray icon stays whatever this
    // says, and it is the taskbar entry that comes and goes.
    constexpr const char* kPresence = kHostOS == HostOS::MacOS ? "dock icon" : "taskbar entry";
    auto change = [visible] { LogLine(std::string(kPresence) + (visible ? " shown" : " hidden")); };
    if (std::this_thread::get_id() == mainThread_) {
      change();
    } else {
      PostToMain(change);
    }
  }

  bool SessionIsEnding() const override { return sessionEnding_.load(); }

 private:
  void drainQueue() {
    for (;;) {
      std::function<void()> work;
      {
        Locked queue(queue_);
        if (queue->work.empty() || quitAccepted_) return;
        work = std::move(queue->work.front());
        queue->work.pop_front();
      }
      work();
    }
  }

  void handleSignal(QuitSignal signal) {
    if (signal == QuitSignal::kInterrupt) {
      if (settings_.onInterrupt) {
        settings_.onInterrupt();
      } else {
        considerQuit();
      }
    } else if (signal == QuitSignal::kSessionEnd) {
      sessionEnding_ = true;
      considerQuit();
    }
  }

  void considerQuit() {
    if (!settings_.shouldQuit || settings_.shouldQuit()) quitAccepted_ = true;
  }

  AppSettings settings_;
  const std::thread::id mainThread_;
  int wakeFd_ = -1;
  int signalFd_ = -1;
  std::unique_ptr<WebServer> server_;
  std::optional<WindowSettings> window_;

  // Work posted to the main thread, refused once the loop has ended.
  struct WorkQueue {
    std::deque<std::function<void()>> work;
    bool ended = false;
  };
  Guarded<WorkQueue> queue_;

  // Main thread only.
  bool running_ = false;
  bool quitAccepted_ = false;
  bool windowShown_ = false;
  std::string trayLabel_;
  std::string trayMenu_;
  std::string clipboard_;

  std::atomic<bool> sessionEnding_{false};
};

}  // namespace

Result<std::unique_ptr<Kit>> NewWebKit(const AppSettings& settings) {
  return std::unique_ptr<Kit>(std::make_unique<WebKit>(settings));
}

}  // namespace brelvane::kit
