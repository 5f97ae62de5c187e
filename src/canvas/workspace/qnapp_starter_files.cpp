// The fixed texts of the QNAPP starter: the page skeleton, its style sheet, the page script
// (with the markers the creator fills) and the localisation script.
#include "canvas/workspace/qnapp_starter.h"

namespace quarnel::canvas {

// Holds four texts that make up one small web page and depend on each other by name. The page
// loads the localisation script in its head and the page script at the end of its body; the page
// script creates the translator, then fills the empty elements by id and redraws them when the
// language changes. Each function returns a view of a string literal, so the text lives as long as
// the program and nobody frees it. Renaming an id, a class, a marker or the global QuarnelAppI18n
// in one text means changing it in the others or in the code that fills the markers.
std::string_view canvasQNAPPIndexTemplate() {
  // Everything between the delimiters is file content, so a C++ comment placed inside would end up
  // in the page. Headings, button, list and status box are empty because the page script fills
  // them; the QNAPP mark, the "Offline Ready" chip and the title are fixed in every language.
  // __HTML_LANG__ gives the language before any script runs, and the localisation script later
  // sets the lang attribute to the locale it settles on. The order of the two script tags matters:
  // app.js calls what qnapp-i18n.js defines.
  return R"HTML(<!doctype html>
<html lang="__HTML_LANG__">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Canvas QNAPP</title>
    <link rel="stylesheet" href="./styles.css" />
    <script src="./assets/qnapp-i18n.js"></script>
  </head>
  <body>
    <main class="shell">
      <header class="hero">
        <div class="hero-mark">QNAPP</div>
        <div class="hero-copy">
          <h1 id="app-title"></h1>
          <p id="app-subtitle"></p>
        </div>
      </header>

      <section class="card">
        <h2 id="welcome-title"></h2>
        <p id="welcome-body"></p>
        <button id="primary-action" type="button"></button>
      </section>

      <section class="card">
        <div class="card-head">
          <h2 id="tips-title"></h2>
          <span class="card-chip">Offline Ready</span>
        </div>
        <ul id="tips-list" class="tips"></ul>
      </section>

      <section class="card card-soft">
        <h2 id="status-title"></h2>
        <pre id="status-output"></pre>
      </section>
    </main>
    <script src="./app.js"></script>
  </body>
</html>
)HTML";
}

// The style sheet has no markers and needs no filling in; its class names are those of the page
// skeleton.
std::string_view canvasQNAPPStyles() {
  // Colours used in several places are variables in :root, so a new accent is changed there,
  // though the shadows and tints repeat its rgba values. With border-box, the 920px limit of
  // .shell includes its 24px side padding, which leaves 872px for the cards. The minmax(0, 1fr)
  // column may become narrower than its content, and together with the wrapping in pre it keeps a
  // long status line from widening the page. The media block has to stay last: its rules have the
  // same specificity as the ones above and win by order.
  return R"CSS(:root {
  color-scheme: light;
  --text: #172033;
  --muted: #51607a;
  --page: #f5f7fb;
  --card: #ffffff;
  --line: rgba(23, 32, 51, 0.08);
  --accent: #2563eb;
  --accent-deep: #1d4ed8;
}

* {
  box-sizing: border-box;
}

body {
  margin: 0;
  min-height: 100vh;
  color: var(--text);
  background:
    radial-gradient(circle at 12% 8%, rgba(37, 99, 235, 0.14), transparent 42%),
    linear-gradient(180deg, #eef3fb 0%, var(--page) 46%, var(--page) 100%);
  font-family: -apple-system, BlinkMacSystemFont, "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei",
    "Noto Sans CJK SC", "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  line-height: 1.6;
}

.shell {
  max-width: 920px;
  margin: 0 auto;
  padding: 48px 24px 64px;
  display: grid;
  grid-template-columns: minmax(0, 1fr);
  gap: 20px;
}

.hero {
  display: flex;
  align-items: center;
  gap: 20px;
}

.hero-mark {
  flex: none;
  padding: 14px 18px;
  border-radius: 18px;
  color: #ffffff;
  font-weight: 700;
  letter-spacing: 0.08em;
  background: linear-gradient(135deg, var(--accent), var(--accent-deep));
  box-shadow: 0 12px 28px rgba(37, 99, 235, 0.28);
}

.hero h1 {
  margin: 0;
  font-size: 30px;
}

.hero p {
  margin: 4px 0 0;
  color: var(--muted);
}

.card {
  padding: 24px 26px;
  border-radius: 22px;
  background: var(--card);
  border: 1px solid var(--line);
  box-shadow: 0 18px 40px rgba(15, 23, 42, 0.06);
}

.card h2 {
  margin: 0 0 10px;
  font-size: 20px;
}

.card-head {
  display: flex;
  align-items: center;
  justify-content: space-between;
  gap: 12px;
}

.card-chip {
  padding: 4px 12px;
  border-radius: 999px;
  font-size: 12px;
  font-weight: 600;
  color: var(--accent-deep);
  background: rgba(37, 99, 235, 0.1);
}

.card-soft {
  background: rgba(255, 255, 255, 0.86);
}

button {
  margin-top: 8px;
  padding: 10px 20px;
  border: 0;
  border-radius: 12px;
  color: #ffffff;
  font: inherit;
  font-weight: 600;
  cursor: pointer;
  background: linear-gradient(135deg, var(--accent), var(--accent-deep));
}

button:hover {
  filter: brightness(1.06);
}

.tips {
  margin: 0;
  padding-left: 20px;
  display: grid;
  gap: 8px;
}

pre {
  margin: 0;
  padding: 16px;
  overflow: auto;
  border-radius: 14px;
  color: #e2e8f0;
  background: #0f172a;
  font-size: 13px;
  white-space: pre-wrap;
  overflow-wrap: anywhere;
}

@media (max-width: 860px) {
  .shell {
    padding: 28px 16px 40px;
  }

  .hero,
  .card-head {
    flex-direction: column;
    align-items: flex-start;
  }
}
)CSS";
}

// The page script still contains its markers __APP_ID__, __APP_NAME__ and __DEFAULT_LOCALE__. Each
// stands inside a single-quoted JavaScript string, so the value put in must be escaped for that: a
// name like Kid's would otherwise end the string early and stop the whole script from parsing.
std::string_view canvasQNAPPScriptTemplate() {
  // start runs at once or after DOMContentLoaded, so the elements exist when they are filled.
  // There is no separate first render: subscribe calls render immediately and again on each
  // language change. render empties the tips list before adding its three items, or they would
  // double with every change. The button redraws only the status, and since hostBridge looks again
  // each time, a bridge that appears later shows up on the next click. Reading the parent window
  // can throw for a frame of another origin, which counts as no bridge. A new message key belongs
  // in both tables.
  return R"JS((function () {
  'use strict';

  var APP_ID = '__APP_ID__';
  var APP_NAME = '__APP_NAME__';
  var DEFAULT_LOCALE = '__DEFAULT_LOCALE__';

  var messages = {
    'zh-CN': {
      'app.title': APP_NAME,
      'app.subtitle': '在 Canvas 中与 AI 一起搭建的 QNAPP 应用',
      'welcome.title': '欢迎来到 QNAPP 画布',
      'welcome.body': '这个起步项目已经包含 app.json、双语文案、本地资源和可直接打包的目录结构。',
      'welcome.action': '刷新运行状态',
      'tips.title': '开发提示',
      'tips.one': '入口页面是 index.html，样式和脚本分别放在 styles.css 与 app.js 中。',
      'tips.two': '界面文案由 assets/qnapp-i18n.js 管理，会跟随宿主语言自动切换。',
      'tips.three': '完成后可以走与设置页相同的 QNAPP 校验和签名流程打包。',
      'status.title': '运行状态',
      'status.ready': '页面已就绪',
      'status.bridgeReady': '已连接宿主桥接，可以调用 Quarnel 能力。',
      'status.bridgeMissing': '当前是普通预览，没有宿主桥接；在 Quarnel 中运行打包后的应用时会自动连接。'
    },
    'en-US': {
      'app.title': 'Canvas QNAPP App',
      'app.subtitle': 'A QNAPP app built with AI in the Canvas',
      'welcome.title': 'Welcome to the QNAPP canvas',
      'welcome.body': 'This starter already holds app.json, bilingual texts, local assets and a structure ready to pack.',
      'welcome.action': 'Refresh status',
      'tips.title': 'Tips',
      'tips.one': 'index.html is the entry page; styles live in styles.css and the script in app.js.',
      'tips.two': 'Texts are localised by assets/qnapp-i18n.js and follow the host language.',
      'tips.three': 'When you are done, pack it with the same QNAPP checks and signing as the settings page.',
      'status.title': 'Status',
      'status.ready': 'The page is ready',
      'status.bridgeReady': 'The host bridge is connected; Quarnel features are available.',
      'status.bridgeMissing': 'This is a plain preview without the host bridge; it connects once the package runs inside Quarnel.'
    }
  };

  function hostBridge() {
    try {
      if (window.Quarnel) return window.Quarnel;
      if (window.parent && window.parent !== window && window.parent.Quarnel) return window.parent.Quarnel;
    } catch (err) {
      return null;
    }
    return null;
  }

  function setText(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function start() {
    var i18n = window.QuarnelAppI18n.createI18n({
      appId: APP_ID,
      defaultLocale: DEFAULT_LOCALE,
      messages: messages
    });

    function renderStatus() {
      var available = !!hostBridge();
      var status = {
        appId: APP_ID,
        locale: i18n.getLocale(),
        bridgeAvailable: available,
        message: i18n.t(available ? 'status.bridgeReady' : 'status.bridgeMissing'),
        timestamp: new Date().toISOString()
      };
      setText('status-output', JSON.stringify(status, null, 2));
    }

    function render() {
      setText('app-title', i18n.t('app.title'));
      setText('app-subtitle', i18n.t('app.subtitle'));
      setText('welcome-title', i18n.t('welcome.title'));
      setText('welcome-body', i18n.t('welcome.body'));
      setText('primary-action', i18n.t('welcome.action'));
      setText('tips-title', i18n.t('tips.title'));
      setText('status-title', i18n.t('status.title'));
      var list = document.getElementById('tips-list');
      if (list) {
        list.innerHTML = '';
        ['tips.one', 'tips.two', 'tips.three'].forEach(function (key) {
          var item = document.createElement('li');
          item.textContent = i18n.t(key);
          list.appendChild(item);
        });
      }
      renderStatus();
    }

    var button = document.getElementById('primary-action');
    if (button) button.addEventListener('click', renderStatus);
    i18n.subscribe(render);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
)JS";
}

// The localisation script is the same for every app and has no markers; the app id reaches it as
// an option of createI18n and becomes part of the storage key, so apps that share an origin keep
// separate language choices.
std::string_view canvasQNAPPI18nScript() {
  // The first locale comes from the bridge, then the stored choice, the browser, and last
  // defaultLocale. Anything starting with "en" becomes en-US and all else zh-CN: with no bridge
  // and nothing stored, a browser set to en-GB gives en-US, and fr-FR gives zh-CN. A change from
  // the host is applied with propagate false, so it is not sent back and cannot loop. t tries the
  // current table, then zh-CN, then returns the key itself. Bridge and storage calls run inside
  // attempt, because blocked storage throws and must not stop the page.
  return R"JS((function (global) {
  'use strict';

  var SUPPORTED = ['zh-CN', 'en-US'];
  var FALLBACK = 'zh-CN';

  function normalizeLocale(value) {
    var text = String(value == null ? '' : value).trim().toLowerCase();
    return text.indexOf('en') === 0 ? 'en-US' : 'zh-CN';
  }

  function supportedLocales() {
    return SUPPORTED.slice();
  }

  function attempt(fn, fallback) {
    try {
      return fn();
    } catch (err) {
      return fallback;
    }
  }

  // The host bridge: the window's own, else the parent window's (pages shown in a frame).
  function findBridge() {
    return attempt(function () {
      if (global.Quarnel) return global.Quarnel;
      if (global.parent && global.parent !== global && global.parent.Quarnel) return global.parent.Quarnel;
      return null;
    }, null);
  }

  function createI18n(options) {
    var opts = options || {};
    var appId = String(opts.appId || 'qnapp');
    var defaultLocale = normalizeLocale(opts.defaultLocale || FALLBACK);
    var messages = opts.messages || {};
    var storageKey = 'quarnel.app.locale.' + appId;
    var bridge = findBridge();
    var listeners = [];
    var stopFollowing = null;

    function initialLocale() {
      return attempt(function () {
        var fromBridge = attempt(function () {
          return bridge && typeof bridge.getLocale === 'function' ? bridge.getLocale() : '';
        }, '');
        if (typeof fromBridge === 'string' && fromBridge.trim()) return normalizeLocale(fromBridge);
        var stored = attempt(function () {
          return global.localStorage ? global.localStorage.getItem(storageKey) : '';
        }, '');
        if (stored) return normalizeLocale(stored);
        var browser = attempt(function () {
          return global.navigator ? global.navigator.language : '';
        }, '');
        if (browser) return normalizeLocale(browser);
        return defaultLocale;
      }, defaultLocale);
    }

    var locale = initialLocale();

    function applyLang() {
      attempt(function () {
        if (global.document && global.document.documentElement) global.document.documentElement.lang = locale;
      });
    }

    function notify() {
      listeners.slice().forEach(function (listener) {
        attempt(function () {
          listener(locale);
        });
      });
    }

    var api = {
      getLocale: function () {
        return locale;
      },
      setLocale: function (next, setOptions) {
        locale = normalizeLocale(next);
        attempt(function () {
          if (global.localStorage) global.localStorage.setItem(storageKey, locale);
        });
        if (!(setOptions && setOptions.propagate === false)) {
          attempt(function () {
            if (bridge && typeof bridge.setLocale === 'function') bridge.setLocale(locale);
          });
        }
        applyLang();
        notify();
        return locale;
      },
      t: function (key, values) {
        var table = messages[locale] || {};
        var fallback = messages[FALLBACK] || {};
        var text = Object.prototype.hasOwnProperty.call(table, key)
          ? table[key]
          : Object.prototype.hasOwnProperty.call(fallback, key)
            ? fallback[key]
            : key;
        text = String(text);
        if (values && typeof values === 'object') {
          Object.keys(values).forEach(function (name) {
            text = text.split('{' + name + '}').join(String(values[name]));
          });
        }
        return text;
      },
      subscribe: function (listener) {
        if (typeof listener !== 'function') return function () {};
        listeners.push(listener);
        attempt(function () {
          listener(locale);
        });
        return function () {
          listeners = listeners.filter(function (item) {
            return item !== listener;
          });
        };
      },
      dispose: function () {
        if (typeof stopFollowing === 'function') attempt(stopFollowing);
        stopFollowing = null;
        listeners = [];
      },
      supportedLocales: supportedLocales
    };

    applyLang();
    attempt(function () {
      if (bridge && typeof bridge.onLocaleChange === 'function') {
        stopFollowing = bridge.onLocaleChange(function (next) {
          api.setLocale(next, { propagate: false });
        });
      }
    });
    return api;
  }

  global.QuarnelAppI18n = {
    createI18n: createI18n,
    normalizeLocale: normalizeLocale,
    supportedLocales: supportedLocales
  };
})(typeof window !== 'undefined' ? window : this);
)JS";
}

}  // namespace quarnel::canvas
