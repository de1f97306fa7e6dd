#include "app/desktop_app.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "app/bridge.h"
#include "app/notifications.h"
#include "app/port53_start.h"
#include "app/shell.h"
#include "app/tray.h"
#include "app/update_shell.h"
#include "core/base/log.h"
#include "core/base/process.h"
#include "core/services/server.h"
#include "core/system/linux_dns.h"
#include "kit/embedded_files.h"
#include "kit/kit.h"

namespace brelvane {
namespace {

// The receive loops, up to a thousand handlers and the log writer all allocate. glibc would give
// most of them an arena of their own (up to eight per core), each keeping the memory it once
// needed; a few shared arenas keep the resident size close to what is in use. Measured under
// load, four cost no throughput (one or two do: the loops then wait for each other's arena).
constexpr int kMallocArenas = 4;
// Blocks of a megabyte or more get mappings of their own, given back whole when freed. Left to
// glibc, the bar rises to the largest block freed so far (up to 32 MB), so a report's tables of
// names then come from the arenas and stay resident: 30 reports over a week of a name flood
// left 62 MB behind with the moving bar, 20 MB with this one.
constexpr int kMallocMmapThreshold = 1 << 20;

// The heading of the dialog that tells why the program could not start.
constexpr const char* kStartFailedTitle = "Brelvane can’t start";

// How long an ending process waits for the query log to be stored.
constexpr auto kFlushLimit = std::chrono::seconds(2);

[[noreturn]] void fatal(const std::string& text) {
  LogPlain(text);
  ExitNow(1);
}

// Stores what the query log still holds (closing the store), waiting at most kFlushLimit, and
// ends the process. The DNS service may still be running: its later entries are dropped.
[[noreturn]] void endAfterFlush(Engine& engine, int status) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  std::thread([&engine, closed] {
    engine.Close();
    closed->set_value();
  }).detach();
  if (done.wait_for(kFlushLimit) != std::future_status::ready) {
    LogLine("the query log could not be stored in time; ending without it");
  }
  ExitNow(status);
}

// A command line or environment this program does not take: its text on standard error, and the
// status Linux programs give a usage error.
int refuseLaunch(const std::string& text) {
  std::fprintf(stderr, "brelvane: %s\n", text.c_str());
  std::fflush(stderr);
  return kUsageExitStatus;
}

// Hands a launch that carries "--quit" or "--install-update" to the running copy: 0 when it took
// it, kNotRunningExitStatus with "Brelvane is not running" when none runs ("--remove-login-item"
// among the flags is carried out all the same), 1 when the running copy could not be reached.
int instructRunningCopy(const std::vector<std::string>& args, const LaunchFlags& flags,
                        const DesktopOptions& options) {
  auto folder = DataDir(options.environment, /*make=*/false);
  if (!folder.ok()) {
    std::fprintf(stderr, "brelvane: %s\n", folder.error().c_str());
    return 1;
  }
  auto handed = kit::HandToRunningInstance(*folder, kAppId, args);
  if (!handed.ok()) {
    std::fprintf(stderr, "brelvane: %s\n", handed.error().c_str());
    return 1;
  }
  if (*handed) return 0;
  if (flags.removeLoginItem) (void)setLoginItem(false, options.loginItem, 0);
  std::fprintf(stderr, "brelvane: %s\n", kNotRunningText);
  std::fflush(stderr);
  return kNotRunningExitStatus;
}

}  // namespace

int RunDesktopApp(std::vector<std::string> args, DesktopOptions options) {
  // The command line and the ports, checked whole before anything starts: nothing listens, no
  // file is written and no running copy is told anything when they are refused or only print.
  const std::span<const std::string> flagArgs =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  const UsageBuild usage{kHostOS, options.update.configured()};
  const Result<CommandLine> commandLine = ParseCommandLine(flagArgs, usage);
  if (!commandLine) return refuseLaunch(commandLine.error());
  if (commandLine->help || commandLine->version) {
    std::fputs(commandLine->help ? UsageText(usage).c_str() : VersionText().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (Result<uint16_t> port = DnsPortFrom(options.environment); !port) {
    return refuseLaunch(port.error());
  }
  if (auto uiPort = InterfacePortFrom(options.environment); !uiPort) {
    return refuseLaunch(uiPort.error());
  }
  if (auto pagePort = PagePortFrom(options.environment); !pagePort) {
    return refuseLaunch(pagePort.error());
  }
  const LaunchFlags flags = commandLine->flags;

  // "--quit" and "--install-update" are for a running copy: handed to it, or refused when none
  // runs, before anything starts (no data folder, no database, no port through the launcher).
  if (flags.quit || flags.installUpdate) return instructRunningCopy(args, flags, options);

  // Port 53 through the launcher, which replaces this process: before anything else starts.
  const bool mayBindPort53 = options.mayBindPort53();
  StartThroughPort53Launcher(args, options.environment, mayBindPort53);
  KeepCapabilitiesToItself();
  // 1: the DNS port. The sockets of a process that came through the launcher are opened now, and
  // the right to bind low ports given up, before any thread starts or any module is loaded.
  const uint16_t port = *DnsPortFrom(options.environment, mayBindPort53);  // checked above
  ServiceOptions serviceOptions;
  serviceOptions.sockets = OpenSocketsAndDropCapabilities(
      port, PagePortFor(port, options.platform.environment(kPagePortVariable)),
      ServiceSocketPlan(serviceOptions, options.platform.ownAddresses));
  mallopt(M_ARENA_MAX, kMallocArenas);  // before any thread starts
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  kit::BlockQuitSignals();  // before any thread starts: the kit reads them
  RaiseOpenFileLimit();
  // The root helper is the one installed with this program: fixed now, while the program's own
  // file is surely there (a package removed meanwhile must not change which one runs).
  (void)DefaultHelperPath();

  // 2-3: the data folder, the engine.
  auto folder = DataDir(options.environment);
  if (!folder.ok()) fatal(folder.error());
  auto made = NewEngine(*folder, port, options.platform);
  if (!made.ok()) {
    // Its text says what is wrong and what to do; a desktop user sees it in a dialog.
    LogPlain(made.error());
    kit::ShowStartupFailure(kStartFailedTitle, made.error());
    ExitNow(1);
  }
  Engine& engine = **made;

  // 4: the interface files.
  if (kit::FindEmbeddedFile("index.html") == nullptr) fatal("the interface files are missing");

  // 5: the shell and the page's bound object. The kit is attached once it exists (step 6), before
  // any handler or update can run.
  kit::Kit* kitForUpdates = nullptr;
  Shell* shellForUpdates = nullptr;
  UpdateShellOptions updates;
  updates.config = options.update;
  updates.quit = [&kitForUpdates, &shellForUpdates] {
    shellForUpdates->allowQuit();
    kitForUpdates->Quit();
  };
  ShellOptions shellOptions;
  shellOptions.environment = options.environment;
  shellOptions.loginItem = options.loginItem;
  shellOptions.installUpdate = [&engine, &updates] { return installUpdate(engine, updates); };
  shellOptions.checkForUpdates = [&engine, &updates] {
    checkForUpdates(std::stop_token(), engine, updates);
  };
  auto shell = std::make_unique<Shell>(engine, std::move(shellOptions));
  shellForUpdates = shell.get();
  auto app = std::make_unique<App>(engine, *shell);

  // 6: the kit, with the single-instance lock.
  kit::AppSettings settings;
  settings.startWithoutDockIcon = flags.background;
  settings.dataFolder = *folder;
  settings.call = [appPtr = app.get()](std::string_view command, std::string_view argsText) {
    return appPtr->Call(command, argsText);
  };
  Shell& s = *shell;
  settings.onSecondLaunch = [&s](std::vector<std::string> launchArgs, std::string) {
    s.onSecondLaunch(launchArgs);
  };
  settings.secondLaunchOpensInterface = Shell::SecondLaunchShowsWindow;
  settings.shouldQuit = [&s] { return s.shouldQuit(); };
  settings.onStarted = [&s, background = flags.background] { s.onStarted(background); };
  settings.onInterrupt = [&s] { s.onInterrupt(); };
  auto created = kit::CreateKit(std::move(settings), args);
  if (!created.ok()) fatal(created.error());
  if (*created == nullptr) ExitNow(0);  // handed to the running instance
  kit::Kit& kit = **created;
  shell->attach(kit);
  kitForUpdates = &kit;

  // 7: a lone launch that only carried instructions for a running instance.
  if (flags.onlyInstructions()) {
    if (flags.removeLoginItem) (void)setLoginItem(false, options.loginItem, port);
    engine.Close();
    ExitNow(0);
  }

  // 8-9: the hidden window with its closing hook.
  kit::WindowSettings window;
  window.onClosing = [&s] { return s.onClosing(); };
  if (auto opened = kit.CreateWindow(window); !opened.ok()) fatal(opened.error());

  // 10-11: the DNS service.
  shell->holdProtectionForStart();
  static std::stop_source serviceStop;
  std::thread([&engine, serviceOptions] {
    Run(serviceStop.get_token(), engine, serviceOptions);
  }).detach();

  // 12: notifications for new alerts.
  engine.alerts().SetNotifier([&kit](const std::string& title, const std::string& body) {
    showNotification(kit, title, body);
  });

  // 14: the menus and the menu-bar item.
  buildAppMenu(kit);
  buildTray(kit, engine, TrayActions{[&s] { s.showMain(); }, [&s] { s.quit(); }});

  // 15: the event loop.
  auto ran = kit.Run();
  if (!ran.ok()) fatal(ran.error());
  serviceStop.request_stop();
  endAfterFlush(engine, 0);
}

}  // namespace brelvane
