// The host bridge of an app's page. It reads its configuration ({mode, instanceId, token,
// locale}) from the data-quarnel attribute of the script tag that loaded it (or holds it
// inline) and, inside the interface's frame, publishes the frozen window.Quarnel whose calls
// travel over the "quarnel:web:v1" message channel to the interface's frame host.
//
// Web mode (a web app on its own origin): it also keeps the page's cookies in the host's
// per-app jar, marks credential-less requests of the page's own origin, hands same-origin
// download links to the host and drops the launch parameter from the address.
// Page mode (a plain page, inlined into its launch page, in an opaque origin): none of that;
// window.Quarnel offers the host API (version, capabilities, runtimes, files, dialogs, jobs,
// diagnostics) and the AI, data and notification bridges, and the long calls wait as long as
// the longest of web mode.
(function () {
  "use strict";

  var CHANNEL = "quarnel:web:v1";
  var MAX_PENDING = 32;
  var LONG_TIMEOUTS = {
    "canvas.importWeChatArchive": 3600000,
    "web.download": 600000,
    "web.saveAs": 600000,
    "web.importData": 600000,
    // The generation calls wait for the provider: the longest time-out of the table.
    "ai.textGenerate": 3600000,
    "ai.visionAnalyze": 3600000,
    "ai.imageGenerate": 3600000,
    "ai.model3DGenerate": 3600000,
    "ai.videoCreate": 3600000,
    // The permission checks may wait for the user's answer in the interface.
    "ai.checkPermission": 3600000,
    "notifications.checkPermission": 3600000,
    "data.checkPermission": 3600000,
  };
  var DEFAULT_TIMEOUT = 60000;
  var LONGEST_TIMEOUT = 3600000;
  // Page mode: the calls that wait on the user or on a job, besides those of the table above
  // that a page has too (the AI, notification and data calls).
  var PAGE_LONG_CALLS = {
    chooseFile: true,
    chooseFiles: true,
    chooseDirectory: true,
    exportFile: true,
    exportDiagnostics: true,
    runJob: true,
    "data.checkPermission": true,
  };

  var script = document.currentScript;
  var config = {};
  try {
    config = JSON.parse((script && script.getAttribute("data-quarnel")) || "{}") || {};
  } catch (e) {
    config = {};
  }
  if (!config || typeof config.instanceId !== "string" || config.instanceId === "") return;

  var pageMode = config.mode === "page";
  var instanceId = config.instanceId;
  var token = typeof config.token === "string" ? config.token : "";
  var locale = config.locale === "en-US" ? "en-US" : "zh-CN";

  // Captured before any app code runs.
  var NativeXHR = window.XMLHttpRequest;
  var nativeFetch = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  var NativeRequest = window.Request;
  var NativeHeaders = window.Headers;
  var NativeURL = window.URL;
  var pageOrigin = window.location.origin;

  if (!pageMode) {
    // ---- cookie shim: document.cookie reads and writes the host's jar ----
    var cookieURL = function () {
      return "/__quarnel__/cookies?path=" + encodeURIComponent(window.location.pathname || "/");
    };
    try {
      Object.defineProperty(document, "cookie", {
        configurable: false,
        enumerable: true,
        get: function () {
          try {
            var xhr = new NativeXHR();
            xhr.open("GET", cookieURL(), false);
            xhr.send(null);
            if (xhr.status !== 200) return "";
            var answer = JSON.parse(xhr.responseText);
            return answer && typeof answer.cookie === "string" ? answer.cookie : "";
          } catch (e) {
            return "";
          }
        },
        set: function (value) {
          try {
            var xhr = new NativeXHR();
            xhr.open("POST", cookieURL(), false);
            xhr.setRequestHeader("Content-Type", "application/json");
            xhr.send(JSON.stringify({ value: String(value) }));
          } catch (e) {
            // a failed write is silent
          }
        },
      });
    } catch (e) {
      // the document's cookie could not be replaced: the page keeps the browser's
    }

    // ---- request marking: credential-less requests of the page's own origin ----
    if (nativeFetch) {
      window.fetch = function (input, init) {
        try {
          var isRequest = NativeRequest && input instanceof NativeRequest;
          var target = new NativeURL(isRequest ? input.url : String(input), window.location.href);
          var mode = init && init.credentials !== undefined ? init.credentials : isRequest ? input.credentials : undefined;
          if (target.origin === pageOrigin && mode === "omit") {
            var headers = new NativeHeaders((init && init.headers) || (isRequest ? input.headers : undefined));
            headers.set("X-Quarnel-Credentials", "omit");
            var next = {};
            if (init) for (var k in init) next[k] = init[k];
            next.headers = headers;
            return nativeFetch(input, next);
          }
        } catch (e) {
          // anything unusual passes unchanged
        }
        return nativeFetch(input, init);
      };
    }
  }

  // Outside a frame there is no host to talk to.
  if (window.parent === window) return;

  // ---- the channel ----
  var pending = new Map(); // id -> { resolve, reject, timer, method, args, sent }
  var sequence = 0;
  var hostOrigin = "*";
  var hostReady = false;
  var localeListeners = new Set();
  var statusListeners = new Set();
  // Tests shorten the time-outs through this hook before the page's calls.
  var timeoutScale = 1;

  function post(message) {
    message.channel = CHANNEL;
    message.instanceId = instanceId;
    message.token = token;
    window.parent.postMessage(message, hostOrigin);
  }

  function sendRequest(id, entry) {
    entry.sent = true;
    post({ type: "request", id: id, method: entry.method, args: entry.args });
  }

  function callHost(method, args) {
    return new Promise(function (resolve, reject) {
      if (pending.size >= MAX_PENDING) {
        reject(new Error("Too many pending Host requests"));
        return;
      }
      var id = ++sequence;
      var base = pageMode && PAGE_LONG_CALLS[method] ? LONGEST_TIMEOUT : LONG_TIMEOUTS[method] || DEFAULT_TIMEOUT;
      var limit = base * timeoutScale;
      var entry = { resolve: resolve, reject: reject, timer: 0, method: method, args: args || [], sent: false };
      entry.timer = setTimeout(function () {
        if (!pending.has(id)) return;
        pending.delete(id);
        reject(new Error("Quarnel Host request timed out"));
      }, limit);
      pending.set(id, entry);
      if (hostReady) sendRequest(id, entry);
    });
  }

  function setLocale(value) {
    locale = value === "en-US" ? "en-US" : "zh-CN";
    document.documentElement.lang = locale;
  }

  function addListener(set, handler) {
    if (typeof handler !== "function") return function () {};
    set.add(handler);
    return function () {
      set.delete(handler);
    };
  }

  function callListeners(set, value) {
    set.forEach(function (fn) {
      try {
        fn(value);
      } catch (e) {
        // a listener's failure is its own
      }
    });
  }

  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.channel !== CHANNEL || data.instanceId !== instanceId || data.token !== token) return;
    hostOrigin = event.origin === "null" ? "*" : event.origin;
    if ((data.type === "init" || data.type === "locale") && !hostReady) {
      hostReady = true;
      pending.forEach(function (entry, id) {
        if (!entry.sent) sendRequest(id, entry);
      });
    }
    switch (data.type) {
      case "init":
        post({ type: "ready" });
        return;
      case "response": {
        var entry = pending.get(data.id);
        if (!entry) return;
        pending.delete(data.id);
        clearTimeout(entry.timer);
        if (typeof data.error === "string" && data.error !== "") entry.reject(new Error(data.error));
        else entry.resolve(data.result);
        return;
      }
      case "locale":
        setLocale(data.locale);
        callListeners(localeListeners, locale);
        return;
      case "status":
        callListeners(statusListeners, data.status);
        return;
      case "app-action":
        window.dispatchEvent(new CustomEvent("quarnel:app-action", { detail: data.action }));
        return;
      default:
        return;
    }
  });

  function json(value) {
    return typeof value === "string" ? value : JSON.stringify(value === undefined ? null : value);
  }

  // The host's data bridge, under the data session of this launch.
  function dataObject() {
    return Object.freeze({
      localGet: forwardValue("data.localGet"),
      localFind: forwardWithRequest("data.localFind"),
      localPut: forwardValue("data.localPut"),
      localDelete: forwardValue("data.localDelete"),
      datasetFind: forwardWithRequest("data.datasetFind"),
      schema: forwardValue("data.schema"),
      actionRun: forwardWithRequest("data.actionRun"),
      checkPermission: forwardValue("data.checkPermission"),
    });
  }

  // The host's AI bridge, under the AI session of this launch.
  function aiObject() {
    return Object.freeze({
      getStatus: forwardNone("ai.getStatus"),
      checkPermission: forwardValue("ai.checkPermission"),
      textGenerate: forwardValue("ai.textGenerate"),
      visionAnalyze: forwardValue("ai.visionAnalyze"),
      imageGenerate: forwardValue("ai.imageGenerate"),
      model3DGenerate: forwardValue("ai.model3DGenerate"),
      model3DGetTask: forwardValue("ai.model3DGetTask"),
      model3DCancelTask: forwardValue("ai.model3DCancelTask"),
      videoCreate: forwardValue("ai.videoCreate"),
      videoGetTask: forwardValue("ai.videoGetTask"),
      videoCancelTask: forwardValue("ai.videoCancelTask"),
    });
  }

  // The host's notification bridge, as this app.
  function notificationsObject() {
    return Object.freeze({
      getStatus: forwardNone("notifications.getStatus"),
      checkPermission: forwardValue("notifications.checkPermission"),
      sendApp: forwardValue("notifications.sendApp"),
      registerFeature: forwardValue("notifications.registerFeature"),
      updateAppFeature: function (featureId, patch) {
        return callHost("notifications.updateAppFeature", [featureId, patch]);
      },
      removeAppFeature: forwardValue("notifications.removeAppFeature"),
      listOwnFeatures: forwardNone("notifications.listOwnFeatures"),
    });
  }

  function webObject() {
    return hostObject({
      assetURL: assetURLAgainst(function () {
        return pageOrigin + "/";
      }),
      openExternalURL: forwardValue("openExternalURL"),
      browser: Object.freeze({
        open: forwardValue("browser.open"),
        fill: function (profile, data) {
          return callHost("browser.fill", [profile, JSON.stringify(data === undefined ? null : data)]);
        },
        prefill: function (request) {
          return callHost("browser.prefill", [json(request)]);
        },
        openTarget: forwardValue("browser.openTarget"),
        getStatus: forwardValue("browser.getStatus"),
        close: forwardValue("browser.close"),
      }),
      ai: aiObject(),
      data: dataObject(),
      notifications: notificationsObject(),
      canvas: Object.freeze({
        importWeChatArchive: function (url, filename) {
          return callHost("canvas.importWeChatArchive", [url, filename === undefined ? "" : filename]);
        },
      }),
      web: Object.freeze({
        sharedRequest: function (action, payload) {
          return callHost("web.sharedRequest", [action, JSON.stringify(payload === undefined ? {} : payload)]);
        },
        getStatus: forwardNone("web.getStatus"),
        importData: forwardNone("web.importData"),
        onStatusChange: function (handler) {
          return addListener(statusListeners, handler);
        },
        saveAs: forwardValue("web.saveAs"),
        download: function (url, filename) {
          return callHost("web.download", [url, filename === undefined ? "" : filename]);
        },
        revealFile: forwardValue("web.revealFile"),
      }),
    });
  }

  function arg(value) {
    return value === undefined ? {} : value;
  }

  // Methods that only forward their arguments to the host: none; the one value as given; the
  // one options record ({} when left out); a leading id and a request sent only when given.
  function forwardNone(method) {
    return function () {
      return callHost(method, []);
    };
  }

  function forwardValue(method) {
    return function (value) {
      return callHost(method, [value]);
    };
  }

  function forwardOptions(method) {
    return function (options) {
      return callHost(method, [arg(options)]);
    };
  }

  // The frozen window.Quarnel of either mode: the locale and the host's version and
  // capabilities, then the mode's own methods in their order.
  function hostObject(methods) {
    var object = {
      getLocale: function () {
        return locale;
      },
      onLocaleChange: function (handler) {
        return addListener(localeListeners, handler);
      },
      getHostVersion: forwardNone("getHostVersion"),
      getCapabilities: forwardNone("getCapabilities"),
    };
    Object.keys(methods).forEach(function (key) {
      object[key] = methods[key];
    });
    return Object.freeze(object);
  }

  // A package file's address against base(); a path that is absolute, climbs or holds a
  // backslash is refused.
  function assetURLAgainst(base) {
    return function (appId, path) {
      if (typeof path !== "string" || path.charAt(0) === "/" || path.indexOf("..") >= 0 || path.indexOf("\\") >= 0) {
        return Promise.reject(new Error("Expected a package-relative asset path"));
      }
      return Promise.resolve(new NativeURL(path, base()).href);
    };
  }

  function forwardWithRequest(method) {
    return function (id, request) {
      return callHost(method, request === undefined ? [id] : [id, request]);
    };
  }

  function pageObject() {
    return hostObject({
      ai: aiObject(),
      data: dataObject(),
      notifications: notificationsObject(),
      hasCapability: forwardValue("hasCapability"),
      getRuntimeStatus: forwardNone("getRuntimeStatus"),
      requireRuntime: forwardValue("requireRuntime"),
      getStagedFile: forwardValue("getStagedFile"),
      removeStagedFile: forwardValue("removeStagedFile"),
      chooseFile: forwardOptions("chooseFile"),
      chooseFiles: forwardOptions("chooseFiles"),
      chooseDirectory: forwardOptions("chooseDirectory"),
      runJob: forwardOptions("runJob"),
      cancelJob: forwardValue("cancelJob"),
      getJob: forwardValue("getJob"),
      listJobs: forwardOptions("listJobs"),
      getJobLogs: forwardValue("getJobLogs"),
      exportFile: forwardOptions("exportFile"),
      openFile: forwardOptions("openFile"),
      revealFile: forwardOptions("revealFile"),
      getDiagnostics: forwardNone("getDiagnostics"),
      copyDiagnostics: forwardNone("copyDiagnostics"),
      exportDiagnostics: forwardNone("exportDiagnostics"),
      openExternalURL: forwardValue("openExternalURL"),
      // A package file's address under the launch's capability (the page's base address).
      assetURL: assetURLAgainst(function () {
        return document.baseURI;
      }),
    });
  }

  var Quarnel = pageMode ? pageObject() : webObject();
  Object.defineProperty(window, "Quarnel", { value: Quarnel, enumerable: true });
  // The test hook: scales every later call's time-out (a page test's shortened wait).
  Object.defineProperty(window, "__quarnelBridgeTimeoutScale", {
    set: function (v) {
      if (typeof v === "number" && v > 0) timeoutScale = v;
    },
  });

  if (!pageMode) {
    // Download links of the page's own origin go through the host's download.
    document.addEventListener("click", function (event) {
      if (event.defaultPrevented || event.button !== 0) return;
      if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      var anchor = event.target && event.target.closest ? event.target.closest("a[download]") : null;
      if (!anchor) return;
      var link;
      try {
        link = new NativeURL(anchor.getAttribute("href") || "", window.location.href);
      } catch (e) {
        return;
      }
      if (link.protocol !== "http:" || link.origin !== pageOrigin) return;
      event.preventDefault();
      callHost("web.download", [link.href, anchor.getAttribute("download") || ""]).catch(function (err) {
        var message = err && err.message ? err.message : String(err);
        window.dispatchEvent(new CustomEvent("quarnel:web-download-error", { detail: { message: message } }));
        console.error("[Quarnel download]", err);
      });
    });

    // The launch parameter leaves the address before the app's own scripts read it.
    try {
      var address = new NativeURL(window.location.href);
      if (address.searchParams.has("__quarnel_launch")) {
        address.searchParams.delete("__quarnel_launch");
        window.history.replaceState(window.history.state, "", address.pathname + address.search + address.hash);
      }
    } catch (e) {
      // the address stays
    }
  }

  setLocale(locale);
  post({ type: "ready" });
})();
