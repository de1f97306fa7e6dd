// The window's content: a WebKit view showing the embedded interface files from the app's own
// scheme ("brelvane://app/", registered secure and CORS-enabled so module scripts and fonts load;
// "index.html" at "/", every file with its MIME type and "Cache-Control: no-store"). The page
// runtime is injected at document start; the page's calls arrive through the script message
// handler "external" with a reply, each answered on a thread of its own, the reply handed back on
// the main thread. The view refuses to go anywhere but the app's own origin: web and mail links
// open outside (app_address.h). A crashed web process is reloaded.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "kit/embedded_files.h"
#include "kit/kit.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace brelvane::kit {

struct AppViewHost {
  using LogFn = void (*)(std::string_view text);

  const EmbeddedFile* (*findFile)(std::string_view requestPath) = nullptr;
  std::string_view runtimeScript;
  CallHandler call;
  std::function<void(std::function<void()>)> postToMain;
  std::function<Result<void>(std::string_view)> setClipboardText;  // on the main thread
  std::function<Result<void>(std::string_view)> openOutside;       // on the main thread
  LogFn logLine = nullptr;
  LogFn logDebug = nullptr;
};

class AppView {
 public:
  // Main thread. The view starts loading the interface at once.
  explicit AppView(AppViewHost host);
  // Ends the page's process at once.
  ~AppView();
  AppView(const AppView&) = delete;
  AppView& operator=(const AppView&) = delete;

  GtkWidget* widget() const;
  // One of WebKit's editing commands ("Copy", "Paste", ...), on the focused part of the page.
  void Edit(const char* command);

 private:
  struct Handlers;

  AppViewHost host_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  long long lastCrash_ = 0;  // monotonic microseconds of the web process's last end
};

}  // namespace brelvane::kit
