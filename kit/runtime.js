// The page runtime of the desktop kit, loaded before the page's own scripts. It defines the global
// `main` object:
//   main.App.Call(command, argsText) -> Promise of the reply's JSON text; rejects with an Error
//                                       whose message is the error's text.
//   main.Clipboard.SetText(text)     -> Promise resolved once the text is on the clipboard.
// Inside the application window the calls go through the web view's message handler "external"
// (a JSON message in, a JSON reply out). In a browser (the headless web kit) they are
// `POST /call` requests carrying the token that the address's fragment held; the fragment never
// reaches a server log or a Referer, and it is taken out of the address bar once read. A failed
// call that did not reach the program carries `reach` ("stopped" or "refused") beside its text.
(function () {
  "use strict";
  if (window.main && window.main.App) return;

  var TOKEN_KEY = "brelvane.token";

  function windowHandler() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.external ? handlers.external : null;
  }

  function readToken() {
    var hash = window.location.hash.replace(/^#/, "");
    if (/^[A-Za-z0-9_-]{40,}$/.test(hash)) {
      try {
        window.sessionStorage.setItem(TOKEN_KEY, hash);
      } catch (e) {
        // storage refused: the token still lives in this page
      }
      try {
        window.history.replaceState(null, "", window.location.pathname + window.location.search);
      } catch (e) {
        // a page that cannot change its address keeps the fragment
      }
      return hash;
    }
    try {
      return window.sessionStorage.getItem(TOKEN_KEY) || "";
    } catch (e) {
      return "";
    }
  }

  var token = windowHandler() ? "" : readToken();

  // {"reply": text} resolves with the text; {"error": text} rejects with it.
  function settle(bodyText) {
    var body;
    try {
      body = JSON.parse(bodyText);
    } catch (e) {
      throw new Error("The app sent a reply that could not be read");
    }
    if (body && typeof body.error === "string") throw new Error(body.error);
    if (body && typeof body.reply === "string") return body.reply;
    throw new Error("The app sent a reply that could not be read");
  }

  function viaWindow(message) {
    return Promise.resolve(windowHandler().postMessage(JSON.stringify(message))).then(settle);
  }

  // A failure that says why the program could not be reached; `reach` tells the page which:
  // "stopped" (nothing answers at this address) or "refused" (another program, or a run that
  // does not know this page's token, answers).
  function unreachable(text, reach) {
    var failure = new Error(text);
    failure.reach = reach;
    return failure;
  }

  function viaServer(path, message) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Brelvane-Token": token },
      body: JSON.stringify(message),
      cache: "no-store",
      credentials: "omit",
    }).then(function (response) {
      if (response.status === 403) {
        throw unreachable("This page isn’t allowed to reach Brelvane", "refused");
      }
      if (!response.ok) throw new Error("Brelvane answered with status " + response.status);
      return response.text().then(settle);
    }, function () {
      throw unreachable("Brelvane isn’t running", "stopped");
    });
  }

  function call(command, argsText) {
    var message = { command: String(command), args: argsText == null ? "null" : String(argsText) };
    try {
      if (windowHandler()) {
        message.kind = "call";
        return viaWindow(message);
      }
      return viaServer("/call", message);
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }

  function copyWithSelection(text) {
    var area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    var copied = false;
    try {
      copied = document.execCommand("copy");
    } finally {
      document.body.removeChild(area);
    }
    if (!copied) throw new Error("The clipboard isn’t available");
  }

  function setClipboardText(text) {
    text = String(text);
    if (windowHandler()) {
      return viaWindow({ kind: "clipboard", text: text }).then(function () {});
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(function () {
        copyWithSelection(text);
      });
    }
    return new Promise(function (resolve) {
      copyWithSelection(text);
      resolve();
    });
  }

  var main = {
    App: Object.freeze({ Call: call }),
    Clipboard: Object.freeze({ SetText: setClipboardText }),
  };
  Object.defineProperty(window, "main", { value: Object.freeze(main), enumerable: true });
})();
