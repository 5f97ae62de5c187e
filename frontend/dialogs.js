// The page's own file, folder, save and message dialogs, for a program that runs without a
// window of its own: each "shell:dialog-requested" event opens one (one at a time, in order of
// arrival) and the choice goes back through ShellAnswerDialog. The file dialogs browse folders
// that the program lists (ShellListDirectory), starting at the user's home; folder and save
// dialogs make new folders in the folder shown (ShellMakeDirectory). Closing a dialog
// without a choice answers an empty choice, which the operation behind it reports as
// cancelled. After a reload the requests still waiting are read again (ShellPendingDialogs).
import { h, replace, append } from "./lib/dom.js";
import { call, errorText, has, on } from "./lib/client.js";
import { getLocale, translateMessage } from "./lib/i18n.js";

const texts = {
  "en-US": {
    openFile: "Choose a file",
    openFiles: "Choose files",
    openDirectory: "Choose a folder",
    saveFile: "Save as",
    folder: "Folder",
    go: "Go",
    up: "Up",
    home: "Home",
    hidden: "Show hidden items",
    filter: "File type",
    name: "Name",
    empty: "This folder is empty.",
    truncated: "Only the first entries are shown.",
    open: "Open",
    chooseFolder: "Choose this folder",
    save: "Save",
    cancel: "Cancel",
    replace: "“{name}” already exists. Replace it?",
    nothingChosen: "Choose a file first.",
    noName: "Enter a file name.",
    newFolderName: "New folder name",
    newFolder: "New folder",
  },
  "zh-CN": {
    openFile: "选择文件",
    openFiles: "选择多个文件",
    openDirectory: "选择文件夹",
    saveFile: "另存为",
    folder: "文件夹",
    go: "前往",
    up: "上一级",
    home: "主目录",
    hidden: "显示隐藏项目",
    filter: "文件类型",
    name: "名称",
    empty: "此文件夹为空。",
    truncated: "只显示了前面的条目。",
    open: "打开",
    chooseFolder: "选择此文件夹",
    save: "保存",
    cancel: "取消",
    replace: "“{name}”已存在，要替换它吗？",
    nothingChosen: "请先选择文件。",
    noName: "请输入文件名。",
    newFolderName: "新文件夹名称",
    newFolder: "新建文件夹",
  },
};
const tx = () => texts[getLocale() === "en-US" ? "en-US" : "zh-CN"];

const queue = []; // requests waiting to be shown, oldest first
const known = new Set(); // ids queued or shown, so a request listed twice opens once
let current = null; // { request, dialog }

// "*.png" as a case-insensitive match of the whole name.
function patternRegex(pattern) {
  const body = pattern.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp("^" + body + "$", "i");
}

function filterMatcher(filter) {
  if (!filter) return () => true;
  const patterns = (filter.patterns || []).map(patternRegex);
  if (patterns.length === 0) return () => true;
  return (name) => patterns.some((re) => re.test(name));
}

function joinPath(dir, name) {
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

function enqueue(request) {
  if (!request || typeof request !== "object" || !request.requestId || known.has(request.requestId)) return;
  known.add(request.requestId);
  queue.push(request);
  showNext();
}

function showNext() {
  if (current || queue.length === 0) return;
  const request = queue.shift();
  const dialog = h("dialog", {
    class: "modal shell-dialog",
    dataset: { requestId: request.requestId, kind: request.kind },
    attrs: { "aria-label": request.title || "" },
  });
  current = { request, dialog };
  if (request.kind === "message") buildMessage(request, dialog);
  else buildBrowser(request, dialog);
  // Escape closes the dialog without a choice.
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    answer(request, request.kind === "open-files" ? [] : "");
  });
  document.body.appendChild(dialog);
  dialog.showModal();
}

// Closes the shown dialog of that request (answered here, elsewhere, or given up).
function dismiss(requestId) {
  const i = queue.findIndex((r) => r.requestId === requestId);
  if (i >= 0) queue.splice(i, 1);
  if (current && current.request.requestId === requestId) {
    const { dialog } = current;
    current = null;
    if (dialog.open) dialog.close();
    dialog.remove();
    showNext();
  }
}

// Sends the answer; a refused pick (a file that went away, say) is shown and the dialog stays.
async function answer(request, value, errorEl) {
  const buttons = current && current.request === request ? current.dialog.querySelectorAll("button") : [];
  for (const b of buttons) b.disabled = true;
  try {
    await call("ShellAnswerDialog", request.requestId, value);
    dismiss(request.requestId);
  } catch (err) {
    for (const b of buttons) b.disabled = false;
    if (errorEl) errorEl.textContent = errorText(err);
    else dismiss(request.requestId);
  }
}

function buildMessage(request, dialog) {
  const words = tx();
  const buttons = Array.isArray(request.buttons) && request.buttons.length > 0 ? request.buttons : [words.cancel];
  const error = h("p", { class: "shell-dialog-error error", attrs: { role: "alert" } });
  // A web page's prompt: one line of text, sent with the button.
  const text = request.textField
    ? h("input", {
        type: "text",
        class: "wide shell-dialog-text",
        value: request.defaultText || "",
        attrs: { "aria-label": request.message || "" },
        on: {
          keydown: (e) => {
            if (e.key === "Enter" && request.defaultButton) {
              e.preventDefault();
              answer(request, { button: request.defaultButton, text: e.currentTarget.value }, error);
            }
          },
        },
      })
    : null;
  let focus = text;
  const row = h(
    "div",
    { class: "buttons" },
    buttons.map((label) => {
      const b = h("button", {
        type: "button",
        class: ["shell-dialog-button", label === request.defaultButton ? "primary" : ""],
        // Shown in the page's language; the answer is the label the program gave.
        text: translateMessage(label),
        dataset: { label },
        on: { click: () => answer(request, text ? { button: label, text: text.value } : label, error) },
      });
      if (label === request.defaultButton && !text) focus = b;
      return b;
    }),
  );
  dialog.append(
    h("h2", { class: "shell-dialog-title", text: translateMessage(request.title || "") }),
    h("p", { class: "shell-dialog-message", text: translateMessage(request.message || "") }),
    ...(text ? [text] : []),
    error,
    row,
  );
  queueMicrotask(() => (focus || row.firstChild).focus());
}

function buildBrowser(request, dialog) {
  const words = tx();
  const kind = request.kind;
  const filters = Array.isArray(request.filters) ? request.filters : [];
  const state = { dir: "", hidden: false, filter: filters[0] || null, chosen: new Set(), listing: null };

  const pathInput = h("input", { type: "text", class: "wide shell-dialog-path", attrs: { "aria-label": words.folder } });
  const list = h("ul", { class: "shell-dialog-entries", attrs: { role: "listbox", "aria-multiselectable": kind === "open-files" ? "true" : "false" } });
  const error = h("p", { class: "shell-dialog-error error", attrs: { role: "alert" } });
  const note = h("p", { class: "shell-dialog-note muted" });
  const nameInput =
    kind === "save-file"
      ? h("input", { type: "text", class: "wide shell-dialog-name", value: request.defaultFilename || "", attrs: { "aria-label": words.name } })
      : null;
  const hiddenBox = h("input", {
    type: "checkbox",
    class: "shell-dialog-hidden",
    on: {
      change: (e) => {
        state.hidden = e.currentTarget.checked;
        load(state.dir);
      },
    },
  });
  const filterSelect =
    filters.length > 0
      ? h(
          "select",
          {
            class: "shell-dialog-filter",
            attrs: { "aria-label": words.filter },
            on: {
              change: (e) => {
                state.filter = filters[Number(e.currentTarget.value)] || null;
                draw();
              },
            },
          },
          filters.map((f, i) => h("option", { value: String(i), text: f.displayName ? f.displayName + " (" + f.pattern + ")" : f.pattern })),
        )
      : null;

  // "New folder": made by the program in the folder shown, which the dialog then shows.
  const canMakeFolder = (kind === "open-directory" || kind === "save-file") && has("ShellMakeDirectory");
  const newFolderName = canMakeFolder
    ? h("input", {
        type: "text",
        class: "shell-dialog-new-name",
        attrs: { "aria-label": words.newFolderName, placeholder: words.newFolderName },
        on: {
          keydown: (e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              makeFolder();
            }
          },
        },
      })
    : null;
  const newFolder = canMakeFolder
    ? h("button", { type: "button", class: "shell-dialog-new-folder", text: words.newFolder, on: { click: () => makeFolder() } })
    : null;
  async function makeFolder() {
    error.textContent = "";
    newFolder.disabled = true;
    try {
      const made = await call("ShellMakeDirectory", request.requestId, state.dir, newFolderName.value);
      newFolderName.value = "";
      await load(made);
    } catch (err) {
      error.textContent = errorText(err);
    } finally {
      newFolder.disabled = false;
    }
  }

  // A folder typed into the path field and not gone to: "~" and "~/x" under the home folder, a
  // relative one inside the folder shown.
  function typedFolder() {
    const typed = pathInput.value.trim();
    if (typed === "") return state.dir;
    if (typed.startsWith("/") || !state.listing) return typed;
    if (typed === "~") return state.listing.home;
    if (typed.startsWith("~/")) return joinPath(state.listing.home, typed.slice(2));
    return joinPath(state.dir, typed);
  }

  const pickLabel = kind === "save-file" ? words.save : kind === "open-directory" ? words.chooseFolder : words.open;
  const pick = h("button", { type: "button", class: "primary shell-dialog-pick", text: pickLabel, on: { click: () => submit() } });
  const cancel = h("button", {
    type: "button",
    class: "shell-dialog-cancel",
    text: words.cancel,
    on: { click: () => answer(request, kind === "open-files" ? [] : "", error) },
  });

  // `keepTyped`: the first listing arrives while the user may already be typing a folder in
  // the path field; what they typed is not replaced (nor their caret moved).
  // Only the listing asked last is shown: an earlier one answered later (the first listing
  // of the dialog, slow, after the folder the user typed) would take the dialog back to its
  // folder, and the pick would answer that folder.
  let loads = 0;
  async function load(dir, keepTyped = false) {
    const asked = ++loads;
    error.textContent = "";
    try {
      const listing = await call("ShellListDirectory", dir, state.hidden);
      if (asked !== loads) return;
      state.listing = listing;
      state.dir = listing.path;
      state.chosen.clear();
      if (!(keepTyped && document.activeElement === pathInput)) pathInput.value = listing.path;
      dialog.dataset.folder = listing.path;
      draw();
    } catch (err) {
      if (asked === loads) error.textContent = errorText(err);
    }
  }

  function draw() {
    const listing = state.listing;
    if (!listing) return;
    const matches = filterMatcher(state.filter);
    // Folders always show (to go into them); files only when a folder is not what is asked
    // for and they match the chosen type.
    const entries = listing.entries.filter((e) => e.isDir || (kind !== "open-directory" && matches(e.name)));
    replace(
      list,
      entries.map((e) => {
        const selected = state.chosen.has(e.path);
        return h(
          "li",
          {
            class: ["shell-dialog-entry", e.isDir ? "folder" : "file", selected ? "selected" : ""],
            dataset: { path: e.path, name: e.name, kind: e.isDir ? "folder" : "file" },
            attrs: { role: "option", tabindex: "0", "aria-selected": selected ? "true" : "false" },
            on: {
              click: () => choose(e),
              dblclick: () => {
                if (!e.isDir) submit();
              },
              keydown: (ev) => {
                if (ev.key === "Enter") {
                  ev.preventDefault();
                  if (e.isDir) load(e.path);
                  else {
                    choose(e);
                    submit();
                  }
                }
              },
            },
          },
          (e.isDir ? "📁 " : "📄 ") + e.name,
        );
      }),
    );
    note.textContent = entries.length === 0 ? words.empty : listing.truncated ? words.truncated : "";
  }

  function choose(e) {
    if (e.isDir) {
      load(e.path);
      return;
    }
    if (kind === "save-file") {
      nameInput.value = e.name;
      return;
    }
    if (kind === "open-files") {
      if (state.chosen.has(e.path)) state.chosen.delete(e.path);
      else state.chosen.add(e.path);
    } else {
      state.chosen = new Set([e.path]);
    }
    draw();
  }

  async function submit() {
    error.textContent = "";
    if (kind === "open-directory") {
      // The folder shown, or one typed that may not exist yet (the program says whether the
      // operation takes such a folder).
      answer(request, typedFolder(), error);
      return;
    }
    if (kind === "save-file") {
      const name = nameInput.value.trim();
      if (name === "" || name.includes("/")) {
        error.textContent = words.noName;
        return;
      }
      const existing = state.listing && state.listing.entries.find((e) => e.name === name && !e.isDir);
      if (existing && !window.confirm(words.replace.replace("{name}", name))) return;
      answer(request, joinPath(state.dir, name), error);
      return;
    }
    const chosen = [...state.chosen];
    if (chosen.length === 0) {
      error.textContent = words.nothingChosen;
      return;
    }
    answer(request, kind === "open-files" ? chosen : chosen[0], error);
  }

  const title =
    translateMessage(request.title || "") ||
    { "open-file": words.openFile, "open-files": words.openFiles, "open-directory": words.openDirectory, "save-file": words.saveFile }[kind] ||
    "";
  // The page's append: a part the dialog has not (no new-folder row, no name field) is left
  // out, where the element's own append would write it as "null".
  append(dialog, [
    h("h2", { class: "shell-dialog-title", text: title }),
    h(
      "form",
      {
        class: "shell-dialog-bar",
        on: {
          submit: (e) => {
            e.preventDefault();
            load(pathInput.value);
          },
        },
      },
      h("button", { type: "button", class: "shell-dialog-up", text: words.up, on: { click: () => state.listing && state.listing.parent && load(state.listing.parent) } }),
      h("button", { type: "button", class: "shell-dialog-home", text: words.home, on: { click: () => load("") } }),
      pathInput,
      h("button", { type: "submit", text: words.go }),
    ),
    h("div", { class: "shell-dialog-options" }, h("label", { class: "inline" }, hiddenBox, h("span", { text: words.hidden })), filterSelect),
    list,
    note,
    canMakeFolder ? h("div", { class: "shell-dialog-new buttons" }, newFolderName, newFolder) : null,
    nameInput ? h("label", { class: "stack" }, h("span", { text: words.name }), nameInput) : null,
    error,
    h("div", { class: "buttons" }, pick, cancel),
  ]);
  load(request.defaultDirectory || "", true);
}

on("shell:dialog-requested", (payload) => enqueue(payload));
on("shell:dialog-closed", (payload) => {
  if (payload && payload.requestId) dismiss(payload.requestId);
});

// Requests made before this page was loaded (or before a reload), and while its event stream
// was down: those waiting are shown, and those shown or queued before the call that ended
// meanwhile go (one that arrives while the call runs stays).
async function readPending() {
  if (!has("ShellPendingDialogs")) return;
  const before = [...queue.map((r) => r.requestId), ...(current ? [current.request.requestId] : [])];
  try {
    const pending = await call("ShellPendingDialogs");
    if (!Array.isArray(pending)) return;
    const waiting = new Set(pending.map((r) => r && r.requestId));
    for (const id of before) if (!waiting.has(id)) dismiss(id);
    for (const r of pending) enqueue(r);
  } catch (_) {
    // Without the secret nothing can be answered anyway.
  }
}
readPending();

window.quarnelDialogs = { readPending };
