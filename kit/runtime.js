// The page runtime of the desktop kit, loaded before the page's own scripts. It defines the global
// `main` object:
//   main.App.Call(command, argsText) -> Promise of the reply's JSON text; rejects with an Error
//                                       whose message is the error's text.
//   main.Clipboard.SetText(text)     -> Promise resolved once the text is on the clipboard.
// Inside the application window the calls go through the web view's message handler "external"
// (a JSON message in, a JSON reply out). In a browser (the headless web kit) they are signed
// `POST /call` requests of a session that the page opens with the secret that the address's
// fragment held (kit/web/page_session.h has the construction). The secret never leaves this page's
// memory: it is not sent, not stored, and it is taken out of the address bar once read, since
// whatever answers at this address may not be Brelvane. The page sends nothing keyed to a server
// until that server has proved that it holds the secret for this page's port. A failed call that
// did not reach the program carries `reach` ("stopped" or "refused") beside its text.
(function () {
  "use strict";
  if (window.main && window.main.App) return;

  // What a reloaded page gets in again with while the same run of the program lasts: a session's
  // name and key, worth nothing to anyone once that run ends. (A reload before the first session
  // has opened has neither and must open the printed address again.)
  var SESSION_KEY = "brelvane.session";
  // Earlier versions kept the secret itself in the tab's storage.
  var OLD_TOKEN_KEY = "brelvane.token";
  var HELLO_PATH = "/.brelvane/hello";
  var SECRET_PATH = "/.brelvane/secret";
  var TOKEN_FORM = /^[A-Za-z0-9_-]{40,}$/;
  var NONCE_FORM = /^[A-Za-z0-9_-]{43}$/;

  function windowHandler() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.external ? handlers.external : null;
  }

  function takeSecret() {
    try {
      window.sessionStorage.removeItem(OLD_TOKEN_KEY);
    } catch (e) {
      // storage refused: nothing was kept there either
    }
    var hash = window.location.hash.replace(/^#/, "");
    if (!TOKEN_FORM.test(hash)) return "";
    try {
      window.history.replaceState(null, "", window.location.pathname + window.location.search);
    } catch (e) {
      // a page that cannot change its address keeps the fragment
    }
    return hash;
  }

  var secret = windowHandler() ? "" : takeSecret();
  var session = null; // {id, key (a CryptoKey), next (the next sequence number)}
  var opening = null; // the session being opened, shared by the calls that wait for it
  var encoder = new TextEncoder();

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
  // does not know this page's secret, answers).
  function unreachable(text, reach) {
    var failure = new Error(text);
    failure.reach = reach;
    return failure;
  }

  function refused() {
    return unreachable("This page isn’t allowed to reach Brelvane", "refused");
  }

  function toBase64Url(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // The bytes of base64url text; none for text that is not.
  function fromBase64Url(text) {
    try {
      var plain = atob(String(text).replace(/-/g, "+").replace(/_/g, "/"));
      var bytes = new Uint8Array(plain.length);
      for (var i = 0; i < plain.length; i++) bytes[i] = plain.charCodeAt(i);
      return bytes;
    } catch (e) {
      return new Uint8Array(0);
    }
  }

  function joined(prefix, bytes) {
    var head = encoder.encode(prefix);
    var all = new Uint8Array(head.length + bytes.length);
    all.set(head);
    all.set(bytes, head.length);
    return all;
  }

  function hmacKey(raw) {
    return crypto.subtle.importKey("raw", raw, { name: "HMAC", hash: "SHA-256" }, false, [
      "sign",
      "verify",
    ]);
  }

  function sign(key, text) {
    return crypto.subtle.sign("HMAC", key, encoder.encode(text)).then(function (mac) {
      return new Uint8Array(mac);
    });
  }

  // Compares in constant time (WebCrypto's verify).
  function verify(key, macText, bytes) {
    return crypto.subtle.verify("HMAC", key, fromBase64Url(macText), bytes);
  }

  function post(path, bodyText, headers) {
    headers["Content-Type"] = "application/json";
    return fetch(path, {
      method: "POST",
      headers: headers,
      body: bodyText,
      cache: "no-store",
      credentials: "omit",
    }).catch(function () {
      throw unreachable("Brelvane isn’t running", "stopped");
    });
  }

  function adopt(id, raw) {
    try {
      var kept = { host: window.location.host, id: id, key: toBase64Url(raw) };
      window.sessionStorage.setItem(SESSION_KEY, JSON.stringify(kept));
    } catch (e) {
      // storage refused: a reload must open the printed address again
    }
    return hmacKey(raw).then(function (key) {
      session = { id: id, key: key, next: 1 };
      return session;
    });
  }

  // Opens a session keyed by `keyBytes` (the secret, or the key of the session `resumeId`): the
  // server must prove it holds that key for this page's fresh nonce and this page's own host.
  function hello(keyBytes, resumeId) {
    var nonce = toBase64Url(crypto.getRandomValues(new Uint8Array(32)));
    var request = { nonce: nonce };
    if (resumeId) request.resume = resumeId;
    return post(HELLO_PATH, JSON.stringify(request), {})
      .then(function (response) {
        if (response.status !== 200) throw refused();
        return response.json().catch(function () {
          throw refused();
        });
      })
      .then(function (answer) {
        if (!answer || !NONCE_FORM.test(answer.session) || typeof answer.proof !== "string") {
          throw refused();
        }
        var tail = window.location.host + "\n" + nonce + "\n" + answer.session;
        return hmacKey(keyBytes)
          .then(function (key) {
            return verify(key, answer.proof, encoder.encode("brelvane proof\n" + tail)).then(
              function (proven) {
                if (!proven) throw refused();
                return sign(key, "brelvane session\n" + tail);
              },
            );
          })
          .then(function (raw) {
            return adopt(answer.session, raw);
          });
      });
  }

  function storedSession() {
    try {
      var kept = JSON.parse(window.sessionStorage.getItem(SESSION_KEY) || "null");
      if (kept && kept.host === window.location.host && NONCE_FORM.test(kept.id)) return kept;
    } catch (e) {
      // nothing readable kept
    }
    return null;
  }

  // A signed call of session `s`; resolves with the answer's text once its signature is right.
  // A 403 means the session is not (or no longer) one of the server's: the failure is `stale`.
  function signedPost(s, path, bodyText) {
    var sequence = s.next++;
    return sign(s.key, "brelvane call\n" + sequence + "\n" + bodyText)
      .then(function (mac) {
        return post(path, bodyText, {
          "X-Brelvane-Session": s.id,
          "X-Brelvane-Sequence": String(sequence),
          "X-Brelvane-Mac": toBase64Url(mac),
        });
      })
      .then(function (response) {
        if (response.status === 403) {
          var stale = refused();
          stale.stale = true;
          throw stale;
        }
        if (!response.ok) throw new Error("Brelvane answered with status " + response.status);
        var mac = response.headers.get("X-Brelvane-Mac") || "";
        return response.arrayBuffer().then(function (buffer) {
          var body = new Uint8Array(buffer);
          var signed = joined("brelvane reply\n" + sequence + "\n", body);
          return verify(s.key, mac, signed).then(function (genuine) {
            if (!genuine) throw refused();
            return new TextDecoder().decode(body);
          });
        });
      });
  }

  // A reloaded page resumes the session it kept and asks for the secret again, so that it gets
  // in by itself after the program's next restart too.
  function resume(kept) {
    return hello(fromBase64Url(kept.key), kept.id).then(function (s) {
      return signedPost(s, SECRET_PATH, "{}").then(
        function (text) {
          var answer = JSON.parse(text);
          if (answer && TOKEN_FORM.test(answer.secret)) secret = answer.secret;
          return s;
        },
        function () {
          return s;
        },
      );
    });
  }

  function openSession() {
    if (opening) return opening;
    var started;
    if (!window.crypto || !window.crypto.subtle) {
      started = Promise.reject(refused());
    } else if (secret) {
      started = hello(encoder.encode(secret), null);
    } else {
      var kept = storedSession();
      started = kept ? resume(kept) : Promise.reject(refused());
    }
    opening = started.then(
      function (s) {
        opening = null;
        return s;
      },
      function (failure) {
        opening = null;
        throw failure;
      },
    );
    return opening;
  }

  // Sends with the current session, opening one first when there is none. After any failure the
  // session is dropped: whatever answers now may not be the server that proved itself (the program
  // may have quit and another taken its port), so the next call starts with a new proof. A session
  // the server no longer knows (the program ran again) is replaced once at once.
  function withSession(send) {
    function attempt(s) {
      return send(s).catch(function (failure) {
        if (session === s) session = null;
        throw failure;
      });
    }
    function current() {
      return session ? attempt(session) : openSession().then(attempt);
    }
    return current()
      .catch(function (failure) {
        if (!failure || !failure.stale) throw failure;
        return current();
      })
      .catch(function (failure) {
        if (failure && failure.stale) delete failure.stale;
        throw failure;
      });
  }

  function viaServer(message) {
    var bodyText = JSON.stringify(message);
    return withSession(function (s) {
      return signedPost(s, "/call", bodyText);
    }).then(settle);
  }

  function call(command, argsText) {
    var message = { command: String(command), args: argsText == null ? "null" : String(argsText) };
    try {
      if (windowHandler()) {
        message.kind = "call";
        return viaWindow(message);
      }
      return viaServer(message);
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
