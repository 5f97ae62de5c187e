// The image canvas of the current project: adding pictures, the picture with its versions
// (thumbnails; one chosen is shown and can be saved), annotations (a rectangle drawn on the
// picture with its note, saved with the project; notes edited, annotations removed) and the
// edit requests AI clients made.
// Pictures are shown through blob: addresses of their checked bytes (lib/images.js). The
// Canvas view hands every fresh project record to update(); adopt(project) makes a record
// from here the current one.
import { h, replace, shortTime } from "../lib/dom.js";
import { call, errorText } from "../lib/client.js";
import { t, translateMessage } from "../lib/i18n.js";
import { run, ask, showInfo } from "../lib/ui.js";
import { parseDataURL, base64Bytes, checkedImage, imageURL, imageDataURL, release } from "../lib/images.js";

// A rectangle smaller than this (a fraction of the picture's side) is a click, not a drawing.
const minSide = 0.01;

export function createImageCanvasPanel({ adopt }) {
  const element = h("section", { id: "image-canvas", class: "image-canvas", hidden: true, attrs: { "aria-label": t("typeImage") } });
  const state = {
    project: null,
    chosen: "", // version id shown ("" the current one)
    pictures: new Map(), // version id ("original" for the first picture) -> { mime, bytes } | { error }
    urls: new Set(), // blob: addresses in use
    shownKey: "", // what the drawing shows, to skip redrawing an unchanged record
    dragging: false, // a rectangle is being drawn: redrawing waits for its end
    redrawAfterDrag: false,
  };

  const pm = () => (state.project && state.project.workspace && state.project.workspace.pm) || {};

  // The versions listed: the original picture first, then the versions as the project keeps them.
  function versions() {
    const w = pm();
    // A canvas keeps its first picture as a version of its own; an older record without
    // versions has only the original.
    if ((w.versions || []).length > 0) return w.versions;
    if (w.img || w.imagePath) return [{ id: "original", label: w.imageName || t("originalImage"), dataUrl: w.img, filePath: w.imagePath, kind: "original" }];
    return [];
  }

  function shownVersion() {
    const list = versions();
    const wanted = state.chosen || pm().currentVersionId;
    return list.find((v) => v.id === wanted) || list[0] || null;
  }

  // The checked bytes of a version, read once per project record.
  async function picture(v) {
    if (state.pictures.has(v.id)) return state.pictures.get(v.id);
    let got;
    try {
      if (v.dataUrl) {
        const parsed = parseDataURL(v.dataUrl);
        got = (parsed && checkedImage(parsed.bytes, parsed.mime)) || { error: t("notAPicture") };
      } else if (v.filePath) {
        const payload = await call("CanvasReadProjectBinaryFile", v.filePath);
        got = checkedImage(base64Bytes(payload && payload.base64), payload && payload.mimeType) || { error: t("notAPicture") };
      } else got = { error: t("notAPicture") };
    } catch (err) {
      got = { error: errorText(err) };
    }
    state.pictures.set(v.id, got);
    return got;
  }

  function fillImage(img, v) {
    picture(v).then((p) => {
      if (p.error) {
        img.replaceWith(h("p", { class: "error", text: p.error }));
        return;
      }
      img.src = imageURL(p.bytes, p.mime, state.urls);
    });
    return img;
  }

  // ---- annotations ----

  function nextAnnotationID() {
    // `next` is the id the canvas hands out next; ids already taken are never reused.
    const items = pm().items || [];
    return Math.max(Number(pm().next) || 1, ...items.map((a) => (Number(a.id) || 0) + 1));
  }

  async function saveAnnotation(rect) {
    const note = await ask(t("annotationNote"));
    if (note === null) return;
    await run(null, async () => {
      const item = { id: nextAnnotationID(), type: "rect", x: rect.x, y: rect.y, w: rect.w, h: rect.h, desc: note };
      const project = await call("CanvasUpsertAnnotation", { imageId: pm().imageId || "", item });
      if (project) adopt(project);
      showInfo(t("annotationSaved"));
    });
  }

  async function editAnnotation(button, a) {
    const note = await ask(t("annotationNote"), a.desc || "");
    if (note === null || note === a.desc) return;
    await run(button, async () => {
      const project = await call("CanvasUpsertAnnotation", { imageId: pm().imageId || "", item: { ...a, desc: note } });
      if (project) adopt(project);
    });
  }

  // A rectangle over the picture, placed in fractions of its size.
  // Removes one annotation: the canvas's workspace is read fresh (so changes an AI client made
  // meanwhile stay) and stored back without it.
  async function removeAnnotation(button, a) {
    await run(button, async () => {
      const boot = await call("CanvasGetBootstrap");
      const project = boot && boot.currentProject;
      if (!project || !state.project || project.id !== state.project.id || project.kind !== "image") return;
      const workspace = project.workspace;
      workspace.pm.items = (workspace.pm.items || []).filter((x) => x.id !== a.id);
      const stored = await call("CanvasSyncWorkspace", workspace);
      if (stored) adopt(stored);
    });
  }

  function box(a, cls) {
    const pct = (v) => Math.max(0, Math.min(100, Number(v) * 100)).toFixed(3) + "%";
    const el = h("div", { class: ["annotation-box", cls], dataset: a.id !== undefined ? { id: a.id } : undefined }, a.id !== undefined ? h("span", { class: "annotation-number", text: String(a.id) }) : null);
    el.style.left = pct(a.x);
    el.style.top = pct(a.y);
    el.style.width = pct(a.w);
    el.style.height = pct(a.h);
    return el;
  }

  function drawStage(v) {
    const img = fillImage(h("img", { id: "image-current", class: "image-current", alt: v.label || t("typeImage"), draggable: false }), v);
    const overlay = h("div", { id: "image-overlay", class: "image-overlay", attrs: { "aria-label": t("drawAnnotation"), role: "application" } });
    const list = versions();
    const showBoxes = v.id === (pm().currentVersionId || (list[0] && list[0].id));
    if (showBoxes) for (const a of pm().items || []) overlay.appendChild(box(a, "saved"));
    const frac = (e) => {
      const r = overlay.getBoundingClientRect();
      return { x: Math.max(0, Math.min(1, (e.clientX - r.left) / r.width)), y: Math.max(0, Math.min(1, (e.clientY - r.top) / r.height)) };
    };
    // The rectangle being drawn ({ x0, y0, x1, y1 } in fractions) and its box.
    let drawing = null;
    let live = null;
    overlay.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      overlay.setPointerCapture(e.pointerId);
      const p = frac(e);
      drawing = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
      state.dragging = true;
      live = box({ x: p.x, y: p.y, w: 0, h: 0 }, "drawing");
      overlay.appendChild(live);
    });
    overlay.addEventListener("pointermove", (e) => {
      if (!drawing) return;
      const p = frac(e);
      Object.assign(drawing, { x1: p.x, y1: p.y });
      const r = rectOf(drawing);
      live.style.left = r.x * 100 + "%";
      live.style.top = r.y * 100 + "%";
      live.style.width = r.w * 100 + "%";
      live.style.height = r.h * 100 + "%";
    });
    const finish = (e) => {
      if (!drawing) return;
      const p = frac(e);
      Object.assign(drawing, { x1: p.x, y1: p.y });
      const r = rectOf(drawing);
      const shown = live;
      drawing = null;
      live = null;
      dragEnded();
      if (r.w < minSide || r.h < minSide) {
        shown.remove();
        return;
      }
      saveAnnotation(r).finally(() => shown.remove());
    };
    overlay.addEventListener("pointerup", finish);
    overlay.addEventListener("pointercancel", () => {
      drawing = null;
      if (live) live.remove();
      live = null;
      dragEnded();
    });
    return h("div", { class: "image-stage", id: "image-stage" }, img, overlay);
  }

  function rectOf(d) {
    return { x: Math.min(d.x0, d.x1), y: Math.min(d.y0, d.y1), w: Math.abs(d.x1 - d.x0), h: Math.abs(d.y1 - d.y0) };
  }

  function drawAnnotations() {
    const items = pm().items || [];
    if (items.length === 0) return h("p", { class: "muted", id: "annotation-empty", text: t("noAnnotations") });
    return h(
      "ol",
      { id: "annotation-list", class: "annotation-list" },
      items.map((a) =>
        h(
          "li",
          { dataset: { id: a.id } },
          h("span", { class: "annotation-number", text: String(a.id) }),
          h("span", { class: "annotation-desc", text: a.desc || t("noNote") }),
          h("span", { class: "muted", text: [a.x, a.y, a.w, a.h].map((n) => Math.round(Number(n) * 100) + "%").join(" ") }),
          h("button", { type: "button", class: "link edit-annotation", text: t("editNote"), attrs: { "aria-label": t("editNote") + " " + a.id }, on: { click: (e) => editAnnotation(e.currentTarget, a) } }),
          h("button", { type: "button", class: "link remove-annotation", text: t("remove"), attrs: { "aria-label": t("remove") + " " + a.id }, on: { click: (e) => removeAnnotation(e.currentTarget, a) } }),
        ),
      ),
    );
  }

  // ---- versions ----

  async function saveVersion(button, v) {
    const p = await picture(v);
    if (p.error) return;
    const ext = { "image/png": ".png", "image/jpeg": ".jpg", "image/gif": ".gif", "image/webp": ".webp", "image/bmp": ".bmp" }[p.mime] || ".png";
    const base = String(v.label || pm().imageName || "image").replace(/\.[A-Za-z0-9]+$/, "");
    await run(button, async () => {
      const saved = await call("SaveImageDataURL", base + ext, imageDataURL(p.bytes, p.mime));
      showInfo(t("savedTo", { path: saved }));
    });
  }

  function drawVersions(shown) {
    const list = versions();
    return h(
      "ul",
      { id: "image-versions", class: "image-versions" },
      list.map((v) =>
        h(
          "li",
          { class: ["version", shown && shown.id === v.id && "selected"], dataset: { id: v.id } },
          h(
            "button",
            {
              type: "button",
              class: "version-pick",
              attrs: { "aria-pressed": shown && shown.id === v.id ? "true" : "false", "aria-label": t("showVersion", { name: v.label || v.id }) },
              on: {
                click: () => {
                  state.chosen = v.id;
                  draw();
                },
              },
            },
            fillImage(h("img", { class: "thumb", alt: "" }), v),
            h(
              "span",
              { class: "version-text" },
              h("span", { class: "version-label", text: translateMessage(v.label || v.id) }),
              h("span", { class: "muted", text: [v.id === pm().currentVersionId ? t("currentVersion") : "", v.sourceClient, shortTime(v.createdAt)].filter(Boolean).join(" · ") }),
            ),
          ),
        ),
      ),
    );
  }

  // ---- edit requests of AI clients ----

  function drawEditRequests() {
    const list = (state.project && state.project.pendingImageProposals) || [];
    if (list.length === 0) return null;
    return h(
      "div",
      null,
      h("h4", { text: t("editRequests") }),
      h(
        "ul",
        { id: "image-edit-requests", class: "proposal-list" },
        list.map((p) =>
          h(
            "li",
            { class: "proposal", dataset: { id: p.id } },
            h("strong", { text: p.instruction || p.editType || p.id }),
            " ",
            h("span", { class: "muted", text: [p.editType, p.sourceClient, shortTime(p.createdAt)].filter(Boolean).join(" · ") }),
            " ",
            h("span", { class: "badge proposal-outcome", text: p.status === "pending" ? t("proposalPending") : p.status === "approved" ? t("proposalAccepted") : p.status === "rejected" ? t("proposalRejected") : p.status }),
            p.status === "pending"
              ? h(
                  "span",
                  { class: "buttons" },
                  h("button", { type: "button", class: "approve-proposal", text: t("accept"), on: { click: (e) => decide(e.currentTarget, p, "approve") } }),
                  h("button", { type: "button", class: "reject-proposal", text: t("reject"), on: { click: (e) => decide(e.currentTarget, p, "reject") } }),
                )
              : null,
          ),
        ),
      ),
    );
  }

  async function decide(button, p, decision) {
    await run(button, async () => {
      const project = await call("CanvasDecideProposal", { proposalId: p.id, decision });
      if (project) adopt(project);
    });
  }

  // ---- drawing ----

  // The toolbar is made once and updated in place: a button replaced between the press and
  // the release of the mouse would lose the click, and a fresh record redraws the panel at
  // any moment. Saving takes the version shown at the time of the click.
  const toolbarTitle = h("h3");
  const addButton = h("button", {
    type: "button",
    id: "import-images",
    on: {
      click: (e) =>
        run(e.currentTarget, async () => {
          const project = await call("CanvasImportImageProject", []);
          if (project) adopt(project);
        }),
    },
  });
  const saveButton = h("button", {
    type: "button",
    id: "save-version",
    on: {
      click: (e) => {
        const v = shownVersion();
        if (v) saveVersion(e.currentTarget, v);
      },
    },
  });
  const toolbar = h("div", { class: "toolbar small" }, toolbarTitle, h("span", { class: "spacer" }), addButton, saveButton);

  function draw() {
    release(state.urls);
    const p = state.project;
    element.hidden = !p || p.kind !== "image";
    if (element.hidden) {
      element.replaceChildren();
      return;
    }
    element.setAttribute("aria-label", t("typeImage"));
    const shown = shownVersion();
    toolbarTitle.textContent = t("typeImage");
    addButton.textContent = t("addPictures");
    saveButton.textContent = t("saveVersion");
    saveButton.hidden = !shown;
    const content = shown
      ? h(
          "div",
          { class: "image-work" },
          h("div", { class: "image-main" }, drawStage(shown), h("p", { class: "muted", text: t("drawAnnotationHelp") })),
          h("div", { class: "image-side" }, h("h4", { text: t("versions") }), drawVersions(shown), h("h4", { text: t("annotations") }), drawAnnotations(), drawEditRequests()),
        )
      : h("p", { class: "empty", id: "image-empty", text: t("imageEmpty") });
    if (element.firstChild !== toolbar) {
      replace(element, toolbar, content);
    } else {
      while (toolbar.nextSibling) toolbar.nextSibling.remove();
      element.append(content);
    }
  }

  function dragEnded() {
    state.dragging = false;
    if (state.redrawAfterDrag) {
      state.redrawAfterDrag = false;
      draw();
    }
  }

  // What a record shows here: a record that shows the same is not drawn again (so a picture
  // is not read again, nor a rectangle being drawn lost, for every change of the project).
  function shownKey(project) {
    if (!project || project.kind !== "image") return "";
    const w = (project.workspace && project.workspace.pm) || {};
    return JSON.stringify([
      project.id,
      w.imageId,
      w.imagePath,
      (w.img || "").length,
      w.currentVersionId,
      (w.versions || []).map((v) => [v.id, v.label, v.filePath, (v.dataUrl || "").length]),
      w.items,
      (project.pendingImageProposals || []).map((p) => [p.id, p.status]),
    ]);
  }

  function update(project) {
    const previous = state.project;
    state.project = project || null;
    const key = shownKey(project);
    if (key !== "" && key === state.shownKey) return;
    state.shownKey = key;
    // A new record may carry new pictures: they are read again.
    state.pictures.clear();
    if (!project || !previous || previous.id !== project.id) state.chosen = "";
    if (state.dragging) state.redrawAfterDrag = true;
    else draw();
  }

  // Redraws in the locale of the moment.
  function redraw() {
    if (state.dragging) state.redrawAfterDrag = true;
    else draw();
  }

  return { element, update, redraw };
}
