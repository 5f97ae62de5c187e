// The Canvas view: new projects, the recent list with pins, the current project with its
// file tree, a plain text editor (Markdown documents with their preview and pasted pictures),
// the preview link, downloading and moving the project, opening paths in the system, and the
// panels of proposals (views/proposals.js) and image canvases (views/image_canvas.js).
import { h, replace, replaceKeepingSame, debounce } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, textOr, getLocale, onLocaleChange, translateMessage } from "../lib/i18n.js";
import { run, ask, confirmDialog, showError, showInfo } from "../lib/ui.js";
import { createProposalsPanel } from "./proposals.js";
import { createImageCanvasPanel } from "./image_canvas.js";
import { createMarkdownPreview, isMarkdownPath, pastedImages } from "./markdown.js";
import { bytesBase64 } from "../lib/images.js";
import { createAgentForwardPanel } from "../lib/agent_forward.js";

const pageSize = 200;
const recentPage = 20;

export function createCanvasView(section, pageNav) {
  const state = {
    recent: [],
    recentTotal: 0,
    project: null,
    folders: new Map(), // folder path ("" is the root) -> { items, total, hasMore }
    open: new Set([""]), // expanded folders
    folder: "", // where new files and folders go
    file: null, // { path, saved, text } of the file in the editor
    preview: null,
  };
  const refs = {};
  const proposals = createProposalsPanel();
  const imageCanvas = createImageCanvasPanel({ adopt: (project) => adopt(project).catch((err) => showError(err, null, section)) });
  const markdown = createMarkdownPreview();

  const editor = h("textarea", {
    id: "editor",
    class: "editor",
    spellcheck: false,
    attrs: { "aria-label": t("editor"), wrap: "off" },
    on: {
      input: () => {
        if (state.file) state.file.text = editor.value;
        drawEditorState();
      },
      paste: (e) => storePictures(e, e.clipboardData),
      drop: (e) => storePictures(e, e.dataTransfer),
      keydown: (e) => {
        if ((e.ctrlKey || e.metaKey) && e.key === "s") {
          e.preventDefault();
          saveFile(refs.saveButton);
        }
      },
    },
  });

  // ---- drawing ----

  function build() {
    const typeSelect = h(
      "select",
      { id: "new-project-type", attrs: { "aria-label": t("projectType") } },
      h("option", { value: "html", text: t("typeHTML") }),
      h("option", { value: "markdown", text: t("typeMarkdown") }),
      h("option", { value: "blank", text: t("typeBlank") }),
      h("option", { value: "image", text: t("typeImage") }),
      has("CanvasCreateQNAppProject") ? h("option", { value: "qnapp", text: t("typeQNApp") }) : null,
    );
    const createButton = h("button", {
      type: "button",
      id: "create-project",
      class: "primary",
      text: t("newProject"),
      on: { click: () => run(createButton, () => createProject(typeSelect.value)) },
    });
    // An empty path opens nothing: the hint under the field says what to type.
    const openHint = h("p", { class: "error", id: "open-path-hint", hidden: true, text: t("openPathEmpty") });
    const pathInput = h("input", {
      type: "text",
      id: "open-path",
      placeholder: t("openPathPlaceholder"),
      attrs: { "aria-label": t("openPath"), "aria-describedby": "open-path-hint" },
      on: {
        input: () => {
          openHint.hidden = true;
          pathInput.removeAttribute("aria-invalid");
        },
      },
    });
    const openForm = h(
      "form",
      {
        class: "inline",
        on: {
          submit: (e) => {
            e.preventDefault();
            const path = pathInput.value.trim();
            if (path === "") {
              openHint.hidden = false;
              pathInput.setAttribute("aria-invalid", "true");
              pathInput.focus();
              return;
            }
            run(openForm.querySelector("button"), async () => {
              await adopt(await call("CanvasOpenProject", path, "folder"));
              pathInput.value = "";
            });
          },
        },
      },
      pathInput,
      h("button", { type: "submit", text: t("open") }),
    );

    refs.recent = h("ul", { id: "recent-list", class: "recent" });
    refs.head = h("div", { id: "project-head", class: "project-head" });
    refs.agentSlot = h("div", { id: "agent-slot", class: "agent-slot" });
    refs.tree = h("ul", { id: "file-tree", class: "tree", attrs: { role: "tree", "aria-label": t("files") } });
    refs.location = h("p", { id: "tree-location", class: "muted" });
    refs.editorPath = h("p", { id: "editor-path", class: "editor-path" });
    refs.editorNote = h("p", { id: "editor-note", class: "muted" });
    refs.saveButton = h("button", {
      type: "button",
      id: "save-file",
      class: "primary",
      text: t("save"),
      on: { click: (e) => saveFile(e.currentTarget) },
    });
    refs.openFileButton = h("button", {
      type: "button",
      id: "open-file-externally",
      text: t("openInSystem"),
      on: {
        click: (e) => {
          if (state.file) run(e.currentTarget, () => call("CanvasOpenProjectPathExternally", state.file.path));
        },
      },
    });
    editor.setAttribute("aria-label", t("editor"));

    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("label", { class: "inline" }, h("span", { text: t("projectType") }), typeSelect),
        createButton,
        h("span", { class: "spacer" }),
        openForm,
      ),
      openHint,
      h(
        "div",
        { class: "columns" },
        h(
          "aside",
          { class: "sidebar" },
          h("h2", { text: t("recent") }),
          refs.recent,
          (refs.clearRecent = h("button", { type: "button", id: "clear-recent", class: "link", text: t("clearRecent"), hidden: !has("CanvasClearRecentProjects"), on: { click: (e) => clearRecent(e.currentTarget) } })),
        ),
        h(
          "div",
          { class: "project" },
          refs.head,
          refs.agentSlot,
          h(
            "div",
            { class: "workbench", id: "workbench" },
            h(
              "div",
              { class: "files" },
              h(
                "div",
                { class: "toolbar small" },
                h("h3", { text: t("files") }),
                h("button", { type: "button", id: "new-file", text: t("newFile"), on: { click: (e) => newEntry(e.currentTarget, false) } }),
                h("button", { type: "button", id: "new-folder", text: t("newFolder"), on: { click: (e) => newEntry(e.currentTarget, true) } }),
                h("button", { type: "button", id: "refresh-tree", text: t("refresh"), on: { click: (e) => run(e.currentTarget, () => serial(reloadTree)) } }),
              ),
              refs.location,
              refs.tree,
            ),
            h(
              "div",
              { class: "edit" },
              h("div", { class: "toolbar small" }, refs.editorPath, h("span", { class: "spacer" }), refs.saveButton, refs.openFileButton),
              h("div", { class: "edit-panes" }, editor, markdown.element),
              refs.editorNote,
            ),
          ),
          imageCanvas.element,
          proposals.element,
        ),
      ),
    );
    if (state.file) editor.value = state.file.text;
    drawRecent();
    drawHead();
    // The panels draw again in the locale of the moment.
    imageCanvas.redraw();
    proposals.redraw();
    drawTree();
    drawEditorState();
  }

  function drawRecent() {
    if (!refs.recent) return;
    if (refs.clearRecent) refs.clearRecent.disabled = state.recent.length === 0;
    if (state.recent.length === 0) {
      replace(refs.recent, h("li", { class: "muted", text: t("noRecent") }));
      return;
    }
    const items = state.recent.map((p) => {
      const current = state.project && state.project.id === p.id;
      const pinned = !!p.pinnedAt;
      return h(
        "li",
        { class: ["recent-item", current && "current", pinned && "pinned"], dataset: { id: p.id } },
        h(
          "button",
          {
            type: "button",
            class: "recent-open",
            title: p.path || "",
            attrs: { "aria-current": current ? "true" : null },
            on: { click: (e) => run(e.currentTarget, async () => adopt(await call("CanvasOpenProject", p.id, ""))) },
          },
          h("span", { class: "recent-name", attrs: { "data-user-text": "" }, text: p.name || p.id }),
          h("span", { class: "recent-type muted", dataset: { type: p.projectType || p.kind || "" }, text: textOr("projectKind." + (p.projectType || p.kind), translateMessage(p.description || p.projectType || p.kind || "")) }),
        ),
        h("button", {
          type: "button",
          class: ["icon", "pin"],
          text: pinned ? "★" : "☆",
          title: pinned ? t("unpin") : t("pin"),
          attrs: { "aria-label": (pinned ? t("unpin") : t("pin")) + " " + (p.name || p.id), "aria-pressed": pinned ? "true" : "false" },
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                applyBootstrap(await call("CanvasSetRecentProjectPinned", p.id, !pinned));
              }),
          },
        }),
        h("button", {
          type: "button",
          class: ["icon", "remove"],
          text: "✕",
          title: t("remove"),
          attrs: { "aria-label": t("remove") + " " + (p.name || p.id) },
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                await call("CanvasRemoveRecentProject", p.id);
                await loadBootstrap();
              }),
          },
        }),
      );
    });
    if (state.recentTotal > state.recent.length) {
      items.push(
        h(
          "li",
          null,
          h("button", {
            type: "button",
            class: "link",
            text: t("more"),
            on: {
              click: (e) =>
                run(e.currentTarget, async () => {
                  const page = await call("CanvasListRecentProjects", state.recent.length, recentPage);
                  state.recent = state.recent.concat((page && page.items) || []);
                  state.recentTotal = (page && page.total) || state.recentTotal;
                  drawRecent();
                }),
            },
          }),
        ),
      );
    }
    replace(refs.recent, items);
  }

  // Empties the recent list (the projects' folders stay where they are), after asking.
  async function clearRecent(button) {
    if (!(await confirmDialog(t("clearRecentConfirm"), t("clearRecent")))) return;
    await run(button, async () => {
      await call("CanvasClearRecentProjects");
      await loadBootstrap();
      showInfo(t("recentCleared"));
    });
    // run gives the button back enabled: an empty list has nothing to clear.
    button.disabled = state.recent.length === 0;
  }

  function drawHead() {
    if (!refs.head) return;
    const p = state.project;
    const workbench = section.querySelector("#workbench");
    if (!p) {
      refs.head.drawnId = null;
      replace(refs.head, h("p", { class: "empty", id: "no-project", text: t("noProject") }));
      drawAgentSlot();
      if (workbench) workbench.hidden = true;
      proposals.update(null);
      imageCanvas.update(null);
      return;
    }
    if (workbench) workbench.hidden = p.kind !== "web";
    proposals.update(p);
    imageCanvas.update(p);
    const preview = state.preview;
    let previewLine;
    if (preview && preview.mode === "url" && preview.url) {
      previewLine = h(
        "p",
        { id: "preview" },
        h("span", { text: t("preview") + ": " }),
        h("a", { href: preview.url, target: "_blank", rel: "noopener noreferrer", id: "preview-link", text: preview.url }),
      );
    } else {
      previewLine = h("p", { id: "preview", class: "muted", text: (preview && preview.message && translateMessage(preview.message)) || t("previewNone") });
    }
    const head = [
      h(
        "div",
        { class: "toolbar" },
        h("h2", { id: "project-name", attrs: { "data-user-text": "" }, text: p.name || p.id }),
        h("span", { class: "badge project-type", dataset: { type: p.projectType || p.kind || "" }, text: textOr("projectType." + (p.projectType || p.kind), p.projectType || p.kind || "") }),
        h("span", { class: "spacer" }),
        h("button", {
          type: "button",
          id: "rename-project",
          text: t("rename"),
          on: {
            click: (e) => {
              const button = e.currentTarget;
              // The project as it is now: a kept button outlives the record it was drawn for.
              const current = state.project || p;
              ask(t("projectName"), current.name || "").then((name) => {
                if (name === null || name === current.name) return;
                run(button, async () => {
                  adoptProject(await call("CanvasRenameProject", current.id, name));
                  await loadBootstrap();
                });
              });
            },
          },
        }),
        h("button", {
          type: "button",
          id: "open-project-folder",
          text: t("openInSystem"),
          on: { click: (e) => run(e.currentTarget, () => call("CanvasOpenProjectPathExternally", "")) },
        }),
        has("CanvasRefreshProject")
          ? h("button", {
              type: "button",
              id: "refresh-project",
              text: t("reloadFromDisk"),
              on: {
                click: (e) =>
                  run(e.currentTarget, async () => {
                    adoptProject(await call("CanvasRefreshProject", p.id));
                    if (p.kind === "web") await serial(reloadTree);
                  }),
              },
            })
          : null,
        p.kind === "web" && has("CanvasDownloadProject")
          ? h("button", { type: "button", id: "download-project", text: t("downloadProject"), on: { click: (e) => downloadProject(e.currentTarget, state.project || p) } })
          : null,
        p.projectType === "qnapp" && has("CanvasBuildAndPackageCurrentQNAppProject")
          ? h("button", { type: "button", id: "package-project", text: t("packCanvasPackage"), on: { click: (e) => packageProject(e.currentTarget) } })
          : null,
        p.canMigrateDirectory && has("CanvasMigrateProjectDirectory")
          ? h("button", { type: "button", id: "migrate-project", text: t("saveToFolder"), on: { click: (e) => migrateProject(e.currentTarget, state.project || p) } })
          : null,
      ),
      h("p", { id: "project-path", class: "path", text: p.rootPath || "", attrs: { "data-user-text": "" } }),
      state.migrationWarning ? h("p", { id: "migration-warning", class: "warn", text: state.migrationWarning }) : null,
      previewLine,
    ];
    // The head is drawn again whenever the project record or its preview is read again (after
    // every workspace event, say). Of the same project's head, every element that would show
    // the same stays the element shown: replacing it anyway would lose a click pressed on one
    // of its buttons before the redraw and released on the copy after it, and would enable a
    // button again while its operation still runs.
    if (refs.head.drawnId !== p.id) refs.head.replaceChildren();
    replaceKeepingSame(refs.head, ...head);
    refs.head.drawnId = p.id;
    drawAgentSlot();
  }

  // The task box sits beside the head, not in it, and is put in place only when it is not
  // there yet: the head is drawn again whenever a preview status or a project record arrives,
  // and moving the box would take the focus, and with it what is being typed, from it.
  function drawAgentSlot() {
    const panel = state.project && state.project.kind === "web" ? agentPanel().element : null;
    if (panel && panel.parentNode !== refs.agentSlot) refs.agentSlot.replaceChildren(panel);
    else if (!panel && refs.agentSlot.firstChild) refs.agentSlot.replaceChildren();
  }

  // The task box of a web canvas, made on first need; it forwards the current project.
  let agentForward = null;
  function agentPanel() {
    if (!agentForward) agentForward = createAgentForwardPanel("canvas", () => (state.project ? state.project.id : ""));
    return agentForward;
  }

  function drawTree() {
    if (!refs.tree) return;
    replace(refs.location, t("location", { path: state.folder === "" ? t("root") : state.folder }));
    const root = state.folders.get("");
    if (!state.project || !root) {
      refs.tree.replaceChildren();
      return;
    }
    replace(refs.tree, drawFolderItems("", 1));
  }

  function drawFolderItems(folder, level) {
    const page = state.folders.get(folder);
    if (!page) return [];
    if (page.items.length === 0) return [h("li", { class: "muted", attrs: { role: "none" }, text: t("emptyFolder") })];
    const rows = page.items.map((entry) => drawEntry(entry, level));
    if (page.hasMore) {
      rows.push(
        h(
          "li",
          { attrs: { role: "none" } },
          h("button", {
            type: "button",
            class: "link",
            text: t("loadMore"),
            on: { click: (e) => run(e.currentTarget, () => serial(() => loadFolder(folder, true))) },
          }),
        ),
      );
    }
    return rows;
  }

  function drawEntry(entry, level) {
    const isDir = entry.kind === "dir";
    const expanded = isDir && state.open.has(entry.path);
    const selected = state.file && state.file.path === entry.path;
    const label = h(
      "button",
      {
        type: "button",
        class: ["entry", isDir ? "dir" : "file", selected && "selected"],
        title: entry.path,
        attrs: {
          role: "treeitem",
          "aria-level": level,
          "aria-expanded": isDir ? (expanded ? "true" : "false") : null,
          "aria-selected": selected ? "true" : "false",
        },
        dataset: { path: entry.path },
        on: { click: (e) => (isDir ? toggleFolder(entry.path) : openFile(entry, e.currentTarget)) },
      },
      h("span", { class: "entry-icon", attrs: { "aria-hidden": "true" }, text: isDir ? (expanded ? "▾" : "▸") : "·" }),
      h("span", { class: "entry-name", text: entry.name, attrs: { "data-user-text": "" } }),
    );
    const li = h(
      "li",
      { class: "tree-row", attrs: { role: "none" } },
      h(
        "div",
        { class: "row" },
        label,
        h("button", {
          type: "button",
          class: ["icon", "entry-rename"],
          text: "✎",
          title: t("rename"),
          attrs: { "aria-label": t("rename") + " " + entry.path },
          on: { click: (e) => renameEntry(e.currentTarget, entry) },
        }),
        h("button", {
          type: "button",
          class: ["icon", "entry-delete"],
          text: "✕",
          title: t("delete"),
          attrs: { "aria-label": t("delete") + " " + entry.path },
          on: { click: (e) => deleteEntry(e.currentTarget, entry) },
        }),
      ),
    );
    if (expanded) li.appendChild(h("ul", { class: "tree", attrs: { role: "group" } }, drawFolderItems(entry.path, level + 1)));
    return li;
  }

  // The preview of a Markdown document in the editor, from the text as it is being edited.
  function drawMarkdown() {
    const f = state.file;
    const shown = !!(f && !f.binary && isMarkdownPath(f.path));
    editor.classList.toggle("with-preview", shown);
    markdown.show(shown ? { path: f.path, text: editor.value } : null);
  }

  // Pictures pasted or dropped into a Markdown document: each is stored in the project and
  // its link is put where the cursor is.
  function storePictures(e, transfer) {
    const f = state.file;
    if (!f || f.binary || !isMarkdownPath(f.path) || !state.project) return;
    const files = pastedImages(transfer);
    if (files.length === 0) return;
    e.preventDefault();
    const project = state.project;
    run(null, async () => {
      for (const file of files) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        const stored = await call("CanvasSaveMarkdownAsset", {
          canvasId: project.id,
          documentPath: f.path,
          fileName: file.name || "",
          mimeType: file.type || "",
          base64: bytesBase64(bytes),
        });
        if (state.file !== f) return;
        const alt = (file.name || "image").replace(/\.[A-Za-z0-9]+$/, "").replace(/[\[\]]/g, "");
        const link = "![" + alt + "](" + stored.markdownPath + ")";
        const at = editor.selectionStart;
        editor.setRangeText(link, at, editor.selectionEnd, "end");
        f.text = editor.value;
        drawEditorState();
        showInfo(t("pictureStored", { path: stored.path }));
      }
      serial(reloadTree).catch(() => {});
    });
  }

  async function downloadProject(button, p) {
    await run(button, async () => {
      const saved = await call("CanvasDownloadProject", p.id);
      showInfo(t("savedTo", { path: saved }));
    });
  }

  // Packs the current QNAPP project into a signed .qnapp chosen in the save dialog; its
  // progress shows in the Packaging view.
  async function packageProject(button) {
    // Without a signing identity nothing could be signed: Packaging makes one first (asking
    // its name), then packs this project.
    if (pageNav && has("QNAppSignerGetIdentity")) {
      let identity = null;
      try {
        identity = await call("QNAppSignerGetIdentity");
      } catch (err) {
        showError(err, null, section);
        return;
      }
      if (!identity || !identity.exists) {
        showInfo(t("packCanvasGoIdentity"));
        pageNav.show("packaging");
        pageNav.view("packaging").needIdentityFor(state.project);
        return;
      }
    }
    await run(button, async () => {
      const saved = await call("CanvasBuildAndPackageCurrentQNAppProject", "qnapp-canvas-" + Date.now().toString(36));
      showInfo(t("packSaved", { path: saved.outputPath }));
    });
  }

  // A project still in its temporary folder moves to a folder the user names inside a parent
  // they choose; a warning of the move (the old folder stayed) stays shown.
  async function migrateProject(button, p) {
    let parent;
    try {
      parent = await call("CanvasChooseMigrationDirectory", getLocale());
    } catch (err) {
      showError(err, null, section);
      return;
    }
    if (!parent) return;
    const name = await ask(t("folderName"), p.name || "");
    if (name === null) return;
    await run(button, async () => {
      const result = await call("CanvasMigrateProjectDirectory", p.id, parent, name);
      state.migrationWarning = (result && result.warning) || "";
      if (result && result.project) adoptProject(result.project);
      await loadBootstrap();
      drawHead();
      showInfo(t("projectMoved", { path: (result && result.project && result.project.rootPath) || "" }));
    });
  }

  function drawEditorState() {
    if (!refs.editorPath) return;
    const f = state.file;
    editor.disabled = !f || f.binary;
    refs.saveButton.disabled = !f || f.binary || f.text === f.saved;
    refs.openFileButton.disabled = !f;
    replace(refs.editorPath, f ? f.path : t("editor"));
    if (!f) refs.editorNote.textContent = t("editorEmpty");
    else if (f.binary) refs.editorNote.textContent = t("notText");
    else if (f.text !== f.saved) refs.editorNote.textContent = t("unsaved");
    else if (f.note) refs.editorNote.textContent = t(f.note);
    else refs.editorNote.textContent = "";
    drawMarkdown();
  }

  // ---- loading ----

  function applyBootstrap(boot) {
    if (!boot) return;
    state.recent = boot.recentProjects || [];
    state.recentTotal = boot.recentProjectsTotal || state.recent.length;
    const previous = state.project ? state.project.id : "";
    state.project = boot.currentProject || null;
    drawRecent();
    if ((state.project ? state.project.id : "") !== previous) projectChanged(previous);
    else drawHead();
  }

  async function loadBootstrap() {
    applyBootstrap(await call("CanvasGetBootstrap"));
  }

  // A project record from an operation: it is the current project now.
  function adoptProject(project) {
    if (!project) return;
    const previous = state.project ? state.project.id : "";
    state.project = project;
    if (project.id !== previous) projectChanged(previous);
    else drawHead();
  }

  async function adopt(project) {
    adoptProject(project);
    await loadBootstrap();
  }

  function projectChanged(previous) {
    state.folders = new Map();
    state.open = new Set([""]);
    state.folder = "";
    state.file = null;
    state.migrationWarning = "";
    editor.value = "";
    // The preview of the project left behind is no longer shown.
    if (previous && has("CanvasReleasePreview")) call("CanvasReleasePreview", previous).catch(() => {});
    state.preview = null;
    drawHead();
    drawTree();
    drawEditorState();
    if (state.project && state.project.kind === "web") {
      serial(reloadTree).catch((err) => showError(err, null, section));
      loadPreview();
    }
  }

  async function loadPreview() {
    const p = state.project;
    if (!p || !has("CanvasPreviewStatus")) return;
    try {
      const status = await call("CanvasPreviewStatus");
      if (state.project && state.project.id === p.id) {
        state.preview = status;
        drawHead();
      }
    } catch (err) {
      state.preview = { mode: "none", message: String(err.message || err) };
      drawHead();
    }
  }

  async function loadFolder(folder, more) {
    const p = state.project;
    // Only web projects have a file tree.
    if (!p || p.kind !== "web") return;
    const had = state.folders.get(folder);
    const offset = more && had ? had.items.length : 0;
    const page = await call("CanvasListProjectEntries", p.id, folder, offset, pageSize);
    if (!state.project || state.project.id !== p.id) return;
    const items = (more && had ? had.items : []).concat((page && page.items) || []);
    state.folders.set(folder, { items, total: page ? page.total : items.length, hasMore: !!(page && page.hasMore) });
    drawTree();
  }

  // Lists every open folder again (after a change here or by an AI client), outside in: a
  // folder is listed only while its parent's fresh listing still holds it.
  async function reloadTree() {
    const folders = [...state.open].sort((a, b) => a.split("/").length - b.split("/").length || a.localeCompare(b));
    for (const folder of folders) {
      if (folder !== "") {
        const parent = folder.includes("/") ? folder.slice(0, folder.lastIndexOf("/")) : "";
        const listing = state.open.has(parent) ? state.folders.get(parent) : null;
        if (!listing || !listing.items.some((e) => e.kind === "dir" && e.path === folder)) {
          state.open.delete(folder);
          state.folders.delete(folder);
          continue;
        }
      }
      try {
        await loadFolder(folder, false);
      } catch (err) {
        // A folder that went away meanwhile is closed; the root's failure is shown.
        if (folder === "") throw err;
        state.open.delete(folder);
        state.folders.delete(folder);
      }
    }
    if (!state.open.has(state.folder)) state.folder = "";
    drawTree();
  }

  // Tree work (listings and the changes that are followed by one) runs one piece at a time,
  // so a listing never races a change made from this page.
  let treeChain = Promise.resolve();
  function serial(fn) {
    const next = treeChain.then(fn, fn);
    treeChain = next.catch(() => {});
    return next;
  }

  async function toggleFolder(path) {
    state.folder = path;
    if (state.open.has(path)) {
      state.open.delete(path);
      drawTree();
      return;
    }
    state.open.add(path);
    try {
      await serial(() => loadFolder(path, false));
    } catch (err) {
      state.open.delete(path);
      showError(err, null, section);
      drawTree();
    }
  }

  async function openFile(entry, button) {
    const parent = entry.path.includes("/") ? entry.path.slice(0, entry.path.lastIndexOf("/")) : "";
    state.folder = parent;
    if (state.file && state.file.text !== state.file.saved && state.file.path !== entry.path) {
      if (!(await confirmDialog(t("discardChanges", { path: state.file.path })))) return;
    }
    if (!entry.text) {
      state.file = { path: entry.path, saved: "", text: "", binary: true };
      editor.value = "";
      drawTree();
      drawEditorState();
      return;
    }
    await run(button, async () => {
      const text = await call("CanvasReadFile", entry.path);
      state.file = { path: entry.path, saved: text || "", text: text || "", binary: false };
      editor.value = state.file.text;
      drawTree();
      drawEditorState();
      editor.focus();
    });
  }

  async function saveFile(button) {
    const f = state.file;
    if (!f || f.binary) return;
    const text = editor.value;
    await run(button, async () => {
      const project = await call("CanvasSaveFile", f.path, text);
      f.saved = text;
      f.note = "saved"; // a text key: the note follows a change of the page's language
      if (project) state.project = project;
      drawEditorState();
      showInfo(t("saved") + ": " + f.path);
    });
    drawEditorState();
  }

  async function newEntry(button, folder) {
    if (!state.project) return;
    const name = await ask(folder ? t("folderName") : t("fileName"));
    if (name === null) return;
    const path = state.folder === "" ? name : state.folder + "/" + name;
    await run(button, () =>
      serial(async () => {
        await call(folder ? "CanvasCreateProjectFolder" : "CanvasCreateProjectFile", path);
        if (state.folder !== "") state.open.add(state.folder);
        await reloadTree();
      }),
    );
  }

  async function renameEntry(button, entry) {
    const to = await ask(t("newPath"), entry.path);
    if (to === null || to === entry.path) return;
    await run(button, () =>
      serial(async () => {
        await call("CanvasRenameProjectPath", entry.path, to);
        if (state.file && state.file.path === entry.path) state.file.path = to;
        state.open.delete(entry.path);
        await reloadTree();
        drawEditorState();
      }),
    );
  }

  async function deleteEntry(button, entry) {
    if (!(await confirmDialog(t("confirmDelete", { path: entry.path }), t("delete")))) return;
    await run(button, () =>
      serial(async () => {
        await call("CanvasDeleteProjectPath", entry.path);
        if (state.file && (state.file.path === entry.path || state.file.path.startsWith(entry.path + "/"))) {
          state.file = null;
          editor.value = "";
        }
        state.open.delete(entry.path);
        await reloadTree();
        drawEditorState();
      }),
    );
  }

  async function createProject(type) {
    const locale = getLocale();
    let project;
    if (type === "blank") project = await call("CanvasCreateBlankProject", locale);
    else if (type === "image") project = await call("CanvasCreateImageProject", locale);
    else if (type === "qnapp") project = await call("CanvasCreateQNAppProject");
    else project = await call("CanvasCreateWebProject", type, locale);
    await adopt(project);
  }

  // An AI client (or another page) changed a project: the current one is listed again, and
  // the open file reloaded unless it has unsaved changes.
  const workspaceUpdated = debounce(async (payload) => {
    try {
      await loadBootstrap();
      if (!state.project || (payload && payload.canvasId && payload.canvasId !== state.project.id)) return;
      await serial(reloadTree);
      const f = state.file;
      if (f && !f.binary && f.text === f.saved) {
        const text = await call("CanvasReadFile", f.path);
        if (state.file === f && f.text === f.saved && text !== f.saved) {
          f.saved = f.text = text || "";
          f.note = "changedOnDisk";
          editor.value = f.text;
          drawEditorState();
        }
      }
      loadPreview();
    } catch (err) {
      showError(err, null, section);
    }
  }, 250);

  on("canvas:workspace-updated", (payload) => workspaceUpdated(payload));
  // A proposal made or decided elsewhere: the project record (with its proposals) is read again.
  const proposalsChanged = debounce(() => loadBootstrap().catch((err) => showError(err, null, section)), 150);
  on("canvas:proposal-created", proposalsChanged);
  on("canvas:proposal-updated", proposalsChanged);
  onLocaleChange(build);
  build();

  return {
    start: () => loadBootstrap().catch((err) => showError(err, null, section)),
  };
}
