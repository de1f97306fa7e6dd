/*
 * Hosts the interface page in a WebKitGTK view that serves the embedded files from the app's own
 * scheme and answers the page's calls. The constructor builds a private web context with that
 * scheme registered and a content manager that injects the runtime script and receives its
 * messages. It then creates the view and connects the Handlers callbacks with this as their data,
 * which is why the destructor disconnects them before anything else. Calls from the page run on
 * detached threads and their answers return through the host's postToMain. Navigation, page
 * crashes and the context menu are decided in Handlers.
 */
#include "kit/gtk/app_view.h"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kit/gtk/app_address.h"

namespace brelvane::kit {
namespace {

// The message handler's name, as the page runtime calls it.
constexpr const char* kHandlerName = "external";
// The error given for a message that is neither a well-formed call nor a clipboard request.
constexpr const char* kUnreadable = "The call could not be read";
// A page whose process ends again within this time is loaded again after this time.
constexpr gint64 kReloadPauseUS = 10'000'000;

// Replies reach the page as JSON text: {"reply": ...} on success, {"error": ...} on failure. The
// replace handler lets invalid UTF-8 in either be substituted instead of making dump throw.
std::string replyText(const Result<std::string>& result) {
  nlohmann::json body = nlohmann::json::object();
  if (result.ok()) {
    body["reply"] = *result;
  } else {
    body["error"] = result.error();
  }
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A void success becomes an empty reply string, so the page receives {"reply":""}.
std::string replyText(const Result<void>& result) {
  if (result.ok()) return replyText(Result<std::string>(std::string()));
  return replyText(Result<std::string>(result.failure()));
}

// Hands a reply back to the page. Main thread only.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

// The signal handlers, with access to the view's host.
struct AppView::Handlers {
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<AppView*>(data);
    const char* address = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedFile* file = nullptr;
    // Only the app's own origin is served, and nothing is looked up when the host gives no
    // findFile. A null path is looked up as "/".
    if (address != nullptr && IsAppAddress(address) && self->host_.findFile != nullptr) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      file = self->host_.findFile(path != nullptr ? path : "/");
    }
    // Any other request ends with a not-found error and no body.
    if (file == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The embedded bytes live as long as the program: the stream only borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    // The stream's length is given with the response so WebKit knows the body's size in advance.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    const std::string mimeType(file->mimeType);
    webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With no-store, every load reads the embedded bytes again instead of a cached copy.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<AppView*>(data);
    JSCContext* context = jsc_value_get_context(value);
    nlohmann::json message;
    // A non-string value, or text that is not JSON, leaves message null or discarded. It is then
    // not an object, so every field lookup below gives null.
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    // A key counts only when its value is a string, so a number or object there is treated as
    // absent. args is therefore JSON text inside the message, passed on without being parsed.
    const auto field = [&](const char* key) -> const nlohmann::json* {
      if (!message.is_object()) return nullptr;
      auto it = message.find(key);
      return it != message.end() && it->is_string() ? &*it : nullptr;
    };
    const nlohmann::json* kind = field("kind");
    // Clipboard requests are answered at once on the main thread, without a thread of their own.
    if (kind != nullptr && *kind == "clipboard" && field("text") != nullptr) {
      const std::string text = field("text")->get<std::string>();
      answer(reply, context, replyText(self->host_.setClipboardText(text)));
      return TRUE;
    }
    const nlohmann::json* command = field("command");
    const nlohmann::json* args = field("args");
    // A malformed message is still answered, with the unreadable error, rather than left without a
    // reply.
    if (kind == nullptr || *kind != "call" || command == nullptr || args == nullptr) {
      answer(reply, context, replyText(Result<std::string>(Fail(ErrorKind::Invalid, kUnreadable))));
      return TRUE;
    }
    // Each call runs on a thread of its own; the answer goes back on the main thread.
    webkit_script_message_reply_ref(reply);
    // These references keep the reply and its context alive until the answer is posted back, where
    // each is released after answering.
    g_object_ref(context);
    // The thread captures copies of the host's functions and of the call's strings, so it uses
    // nothing of this AppView. postToMain must still accept work when the call finishes.
    std::thread([call = self->host_.call, postToMain = self->host_.postToMain,
                 logDebug = self->host_.logDebug, name = command->get<std::string>(),
                 argsText = args->get<std::string>(), reply, context] {
      // With no call function the page gets a not-found error instead of no answer.
      Result<std::string> result =
          call ? call(name, argsText)
               : Result<std::string>(Fail(ErrorKind::NotFound, "Nothing answers calls"));
      // The JSON text is built on the worker thread, and only the WebKit calls run on the main
      // thread.
      postToMain([reply, context, text = replyText(result), name, logDebug] {
        answer(reply, context, text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        if (logDebug != nullptr) logDebug("call answered: " + name);
      });
    }).detach();
    return TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's own choice
    }
    auto* self = static_cast<AppView*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = address != nullptr ? address : "";
    // A null address is classified as "", which has no scheme and is therefore refused.
    switch (ClassifyNavigation(target)) {
      case Navigation::kLoad:
        // The one window shows the one page: a request for a new window loads nothing.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      case Navigation::kOpenOutside:
        // The decision is ignored before the address is opened, so the page stays where it is
        // whether or not the outside program opens. A failure is only logged.
        webkit_policy_decision_ignore(decision);
        if (auto opened = self->host_.openOutside(target); !opened.ok()) {
          if (self->host_.logLine != nullptr) {
            self->host_.logLine("could not open " + target + ": " + opened.error());
          }
        }
        return TRUE;
      case Navigation::kRefuse:
        // Refusals are logged only when a debug log is present.
        webkit_policy_decision_ignore(decision);
        if (self->host_.logDebug != nullptr) self->host_.logDebug("navigation refused: " + target);
        return TRUE;
    }
    return FALSE;
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<AppView*>(data);
    // Only finished loads are logged, and only when there is a debug log.
    if (event != WEBKIT_LOAD_FINISHED || self->host_.logDebug == nullptr) return;
    const char* address = webkit_web_view_get_uri(view);
    self->host_.logDebug(std::string("page loaded: ") + (address != nullptr ? address : ""));
  }

  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                     gpointer data) {
    auto* self = static_cast<AppView*>(data);
    // A page that keeps failing at once is loaded again only after a pause, not in a loop.
    const gint64 now = g_get_monotonic_time();
    // lastCrash_ starts at 0, so the first crash reloads at once. Crashes at 3 s and 8 s are 5 s
    // apart, under the 10 s pause, so the second reload waits 10 s. A crash 12 s after the
    // previous one reloads at once.
    const bool soonAfterLast = self->lastCrash_ != 0 && now - self->lastCrash_ < kReloadPauseUS;
    self->lastCrash_ = now;
    if (self->host_.logLine != nullptr) self->host_.logLine("the page stopped; loading it again");
    if (soonAfterLast) {
      // kReloadPauseUS / 1 000 000 gives the pause in whole seconds, here 10.
      g_timeout_add_seconds(
          kReloadPauseUS / 1'000'000,
          [](gpointer target) -> gboolean {
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(target), kAppRootAddress);
            return G_SOURCE_REMOVE;
          },
          view);
      return;
    }
    webkit_web_view_load_uri(view, kAppRootAddress);
  }

  // The page's context menu keeps only editing: no reload, back, forward or inspector.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer) {
    // The list is copied because removing items changes the menu's own list while it is being
    // walked.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(at->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
          break;
        default:
          // Every other stock action is removed, custom items included.
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    // TRUE marks the signal handled, so an empty menu is not shown at all.
    return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
  }
};

AppView::AppView(AppViewHost host) : host_(std::move(host)) {
  // A context of its own, so the scheme handler and cache model apply to this view alone.
  context_ = webkit_web_context_new();
  // The files are in memory already and the view shows one page: WebKit's page and resource
  // caches would only hold copies.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The handler gets this as its data. The destructor drops the context's reference only after the
  // view's.
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(),
                                         &Handlers::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // The app's scheme is marked secure and CORS-enabled, so WebKit does not treat it as an unknown,
  // insecure scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string runtime(host_.runtimeScript);
  // The runtime goes only into the top frame of app addresses and runs at document start, so
  // `main` exists before the page's own scripts run.
  const char* const onlyApp[] = {"brelvane://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, onlyApp, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The signal's detail has to equal kHandlerName ("external") for messages to reach onMessage.
  g_signal_connect(content, "script-message-with-reply-received::external",
                   G_CALLBACK(&Handlers::onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);

  // Developer tools are on only when BRELVANE_DEBUG is set and not empty.
  const bool debug = [] {
    const char* text = g_getenv("BRELVANE_DEBUG");
    return text != nullptr && *text != '\0';
  }();
  // Swipe navigation, windows opened by script and fullscreen are all turned off.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", debug, "enable-back-forward-navigation-gestures", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-fullscreen", FALSE, nullptr);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                   "user-content-manager", content, "settings", settings, nullptr));
  // Sinking the floating reference gives this AppView one reference of its own until the
  // destructor. The content manager and settings are held by the view, so the local references go.
  g_object_ref_sink(view_);
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Handlers::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Handlers::onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Handlers::onWebProcessTerminated),
                   this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Handlers::onContextMenu), this);
  // Loading starts in the constructor, before widget() is necessarily placed in a window.
  webkit_web_view_load_uri(view_, kAppRootAddress);
}

AppView::~AppView() {
  if (view_ != nullptr) {
    // The handlers go first, so no signal reaches this AppView while it is being destroyed.
    g_signal_handlers_disconnect_by_data(view_, this);
    // The page keeps nothing that its end would lose, and its process would otherwise linger for
    // up to a second after the view (the handlers are gone, so it is not loaded again).
    webkit_web_view_terminate_web_process(view_);
    g_object_unref(view_);
  }
  // The context goes after the view that uses it.
  if (context_ != nullptr) g_object_unref(context_);
}

GtkWidget* AppView::widget() const {
  return GTK_WIDGET(view_);
}

// Runs a WebKit editing command, such as "Copy" or "Paste", on the page's current selection or
// focus.
void AppView::Edit(const char* command) {
  webkit_web_view_execute_editing_command(view_, command);
}

}  // namespace brelvane::kit
