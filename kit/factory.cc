// CreateKit: the single-instance lock first, then the backend, then the hand-over of later
// launches to the backend's main thread.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/base/log.h"
#include "kit/backends.h"
#include "kit/kit.h"
#include "kit/single_instance.h"

namespace brelvane::kit {
namespace {

// The caller's working folder, sent with a hand-over next to the arguments. It is empty when
// getcwd fails, for example when the path exceeds PATH_MAX.
std::string workingFolder() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

// A variable that is set but empty counts as unset. Whether a display really opens is known only
// when GTK tries.
bool displayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The backend, with the single-instance listener that feeds it. The listener stops before the
// backend goes, so no hand-over reaches a backend that has ended.
class InstanceKit final : public Kit {
 public:
  InstanceKit(std::unique_ptr<Kit> inner, std::unique_ptr<SingleInstance> instance)
      : inner_(std::move(inner)), instance_(std::move(instance)) {}
  // Resetting in the body stops the listener while inner_ still lives, whatever order the members
  // are declared in.
  ~InstanceKit() override { instance_.reset(); }

  // Every member from here on forwards to the backend unchanged.
  std::string_view BackendName() const override { return inner_->BackendName(); }
  Result<void> Run() override { return inner_->Run(); }
  void Quit() override { inner_->Quit(); }
  void PostToMain(std::function<void()> work) override { inner_->PostToMain(std::move(work)); }
  void RunOnMain(std::function<void()> work) override { inner_->RunOnMain(std::move(work)); }
  Result<void> CreateWindow(const WindowSettings& settings) override {
    return inner_->CreateWindow(settings);
  }
  void ShowWindow() override { inner_->ShowWindow(); }
  void HideWindow() override { inner_->HideWindow(); }
  void RestoreWindow() override { inner_->RestoreWindow(); }
  void FocusWindow() override { inner_->FocusWindow(); }
  void SetApplicationMenu(const Menu& menu) override { inner_->SetApplicationMenu(menu); }
  void SetTrayIcon(std::span<const uint8_t> png) override { inner_->SetTrayIcon(png); }
  void SetTrayTooltip(std::string_view text) override { inner_->SetTrayTooltip(text); }
  void SetTrayLabel(std::string_view text) override { inner_->SetTrayLabel(text); }
  void SetTrayMenu(const Menu& menu) override { inner_->SetTrayMenu(menu); }
  Result<void> OpenAddress(std::string_view address) override {
    return inner_->OpenAddress(address);
  }
  Result<void> SetClipboardText(std::string_view text) override {
    return inner_->SetClipboardText(text);
  }
  void ShowNotification(std::string_view title, std::string_view body) override {
    inner_->ShowNotification(title, body);
  }
  void SetDockIconVisible(bool visible) override { inner_->SetDockIconVisible(visible); }
  bool SessionIsEnding() const override { return inner_->SessionIsEnding(); }
  std::string InterfaceNote() const override { return inner_->InterfaceNote(); }

 private:
  std::unique_ptr<Kit> inner_;
  std::unique_ptr<SingleInstance> instance_;
};

// BRELVANE_KIT set to "web" or "gtk" picks that backend outright, with no fallback if it fails.
// Any other value is logged and the display decides. With no display the web backend is used, and
// a display whose GTK backend fails also falls back to it.
Result<std::unique_ptr<Kit>> newBackend(const AppSettings& settings) {
  const char* chosen = std::getenv("BRELVANE_KIT");
  const std::string choice = chosen != nullptr ? chosen : "";
  if (choice == "web") return NewWebKit(settings);
  if (choice == "gtk") return NewGtkKit(settings);
  if (!choice.empty()) LogLine("unknown BRELVANE_KIT \"" + choice + "\"; choosing by the display");
  if (!displayAvailable()) return NewWebKit(settings);
  auto gtk = NewGtkKit(settings);
  if (gtk.ok()) return gtk;
  LogLine("no window (" + gtk.error() + "); serving the interface over HTTP instead");
  return NewWebKit(settings);
}

// Hands a launch to the running instance and prints what it answers.
Result<void> handOver(const std::string& folder, const std::string& id,
                      std::vector<std::string> args) {
  // HandOver answers with the running instance's note, which may be empty. Nothing is printed
  // then.
  auto handed = SingleInstance::HandOver(folder, id, Launch{std::move(args), workingFolder()});
  BV_RETURN_IF_ERROR(handed);
  // To this user's own terminal only: the note may hold the interface's secret.
  if (!handed->empty()) {
    std::printf("%s\n", handed->c_str());
    std::fflush(stdout);
  }
  return Ok();
}

}  // namespace

void ShowStartupFailure(std::string_view title, std::string_view text) {
  const char* chosen = std::getenv("BRELVANE_KIT");
  const std::string choice = chosen != nullptr ? chosen : "";
  // No window is tried when the web backend is forced, or when nothing forces GTK and there is no
  // display. With BRELVANE_KIT=gtk it is tried even without a display.
  if (choice == "web" || (choice != "gtk" && !displayAvailable())) return;
  // A dialog that cannot be shown is only logged, since this function returns nothing.
  if (Result<void> shown = ShowGtkStartupFailure(title, text); !shown) {
    LogLine("the start-up failure could not be shown in a window (" + shown.error() + ")");
  }
}

Result<bool> HandToRunningInstance(const std::string& dataFolder, const std::string& uniqueId,
                                   std::vector<std::string> args) {
  // This is the same runtime folder CreateKit locks, so both see the same running instance.
  const std::string folder = RuntimeFolder(dataFolder);
  auto running = SingleInstance::Running(folder, uniqueId);
  // An error, or false when no instance runs, is returned unchanged, and nothing is handed over.
  if (!running.ok() || !*running) return running;
  BV_RETURN_IF_ERROR(handOver(folder, uniqueId, std::move(args)));
  return true;
}

Result<std::unique_ptr<Kit>> CreateKit(AppSettings settings, std::vector<std::string> args) {
  const std::string folder = RuntimeFolder(settings.dataFolder);
  // A null lock without an error means another instance holds it. This launch then hands its
  // arguments over and returns an empty Kit.
  auto instance = SingleInstance::Acquire(folder, settings.uniqueId);
  BV_RETURN_IF_ERROR(instance);
  if (*instance == nullptr) {
    BV_RETURN_IF_ERROR(handOver(folder, settings.uniqueId, std::move(args)));
    return std::unique_ptr<Kit>();
  }
  // The backend is made only once this process holds the lock, so a launch that hands over never
  // creates one.
  auto backend = newBackend(settings);
  if (!backend.ok()) return backend;
  // The callbacks keep a raw pointer. It stays valid because InstanceKit ends the listener before
  // it destroys the backend.
  Kit* target = backend->get();
  // The handlers are copied out so the callbacks own them by value. settings is a parameter that
  // ends with this call.
  auto onSecondLaunch = settings.onSecondLaunch;
  auto opensInterface = settings.secondLaunchOpensInterface;
  (*instance)->Serve(
      [target, onSecondLaunch](Launch launch) {
        // Without a handler the launch is dropped. With one, the launch is posted to the backend's
        // main thread.
        if (!onSecondLaunch) return;
        target->PostToMain([onSecondLaunch, launch = std::move(launch)]() mutable {
          onSecondLaunch(std::move(launch.args), std::move(launch.workingFolder));
        });
      },
      [target, opensInterface](const Launch& launch) {
        // The second callback gives the note returned to the launching process. It is empty when
        // the handler says this launch does not open the interface, otherwise it is InterfaceNote.
        // With no handler every launch gets the note.
        if (opensInterface && !opensInterface(launch.args)) return std::string();
        return target->InterfaceNote();
      });
  // The lock moves into the wrapper, so it is held for as long as the returned Kit lives.
  return std::unique_ptr<Kit>(
      std::make_unique<InstanceKit>(std::move(*backend), std::move(*instance)));
}

}  // namespace brelvane::kit
