// The host bridge of an app page. It reads its configuration from the data-quarnel attribute
// of the script tag that loaded it. The full bridge (window.Quarnel and its message channel)
// replaces this file; until then pages get the configuration and nothing else.
(function () {
  "use strict";
  var script = document.currentScript;
  var config = {};
  try {
    config = JSON.parse((script && script.getAttribute("data-quarnel")) || "{}");
  } catch (e) {
    config = {};
  }
  Object.defineProperty(window, "__quarnelBridgeConfig", { value: Object.freeze(config) });
})();
