// The proposals of AI clients on the current project: patches of a web project (their files
// with a line diff against the files as they are now) and generated pictures of an image
// canvas (with the picture), each approved or rejected here; the outcome of a decision stays
// on the proposal. The Canvas view hands every fresh project record to update().
import { h, replace, shortTime } from "../lib/dom.js";
import { call, errorText } from "../lib/client.js";
import { getLocale, t } from "../lib/i18n.js";
import { run } from "../lib/ui.js";
import { base64Bytes, imageURL, payloadImageURL, release } from "../lib/images.js";

// Proposals shown at most (newest first); decided ones stay listed with their status.
const shownLimit = 30;
// A diff of more line pairs than this shows the old lines as removed and the new as added.
const diffCellLimit = 4_000_000;
// Unchanged lines kept around each change.
const diffContext = 3;

// The rows of a line diff of two texts: { op: " " | "-" | "+", text }.
export function lineDiff(before, after) {
  const a = before === "" ? [] : before.split("\n");
  const b = after === "" ? [] : after.split("\n");
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const rows = a.slice(0, start).map((text) => ({ op: " ", text }));
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  if (midA.length * midB.length > diffCellLimit) {
    for (const text of midA) rows.push({ op: "-", text });
    for (const text of midB) rows.push({ op: "+", text });
  } else {
    // Longest common subsequence, walked from the front.
    const n = midA.length;
    const m = midB.length;
    const table = new Uint32Array((n + 1) * (m + 1));
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        table[i * (m + 1) + j] = midA[i] === midB[j] ? table[(i + 1) * (m + 1) + j + 1] + 1 : Math.max(table[(i + 1) * (m + 1) + j], table[i * (m + 1) + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && midA[i] === midB[j]) {
        rows.push({ op: " ", text: midA[i] });
        i++;
        j++;
      } else if (j < m && (i >= n || table[i * (m + 1) + j + 1] >= table[(i + 1) * (m + 1) + j])) {
        rows.push({ op: "+", text: midB[j++] });
      } else {
        rows.push({ op: "-", text: midA[i++] });
      }
    }
  }
  for (const text of a.slice(endA)) rows.push({ op: " ", text });
  return rows;
}

// Long unchanged stretches shrink to their context lines and one gap row ({ op: "…", n }).
function folded(rows) {
  const keep = rows.map(() => false);
  rows.forEach((r, i) => {
    if (r.op === " ") return;
    for (let k = Math.max(0, i - diffContext); k <= Math.min(rows.length - 1, i + diffContext); k++) keep[k] = true;
  });
  const out = [];
  let gap = 0;
  rows.forEach((r, i) => {
    if (keep[i]) {
      if (gap > 0) out.push({ op: "…", n: gap });
      gap = 0;
      out.push(r);
    } else gap++;
  });
  if (gap > 0) out.push({ op: "…", n: gap });
  return out;
}

function diffTable(rows) {
  return h(
    "pre",
    { class: "diff" },
    folded(rows).map((r) =>
      r.op === "…"
        ? h("span", { class: "diff-line gap", text: t("diffUnchanged", { n: r.n }) + "\n" })
        : h("span", { class: ["diff-line", r.op === "+" ? "add" : r.op === "-" ? "del" : "same"], text: r.op + " " + r.text + "\n" }),
    ),
  );
}

// The diff text a client sent, its lines coloured by their first character.
function patchText(patch) {
  return h(
    "pre",
    { class: "diff" },
    String(patch)
      .split("\n")
      .map((line) => {
        const kind = line.startsWith("+") && !line.startsWith("+++") ? "add" : line.startsWith("-") && !line.startsWith("---") ? "del" : "same";
        return h("span", { class: ["diff-line", kind], text: line + "\n" });
      }),
  );
}

export function createProposalsPanel() {
  const element = h("section", { id: "proposals", class: "proposals", hidden: true, attrs: { "aria-label": t("proposals") } });
  const state = {
    project: null,
    outcomes: new Map(), // proposal id -> { kind: "applied" | "rejected" | "error", text }
    open: new Set(), // proposal ids whose changes are shown
    diffs: new Map(), // proposal id -> element with its diff (drawn once per opening)
    // proposal id -> { key, item, images }: the element drawn, what it was drawn from and the
    // blob: addresses of its pictures. A redraw keeps the element of a proposal that has not
    // changed: every fresh project record redraws the list, and a button replaced between the
    // press and the release of a click would lose the click.
    drawn: new Map(),
  };
  const heading = h("h3");
  const list = h("ul", { id: "proposal-list", class: "proposal-list" });
  replace(element, heading, list);

  function statusText(p) {
    const outcome = state.outcomes.get(p.id);
    if (outcome) return outcome;
    if (p.status === "pending") return { kind: "pending", text: t("proposalPending") };
    if (p.status === "approved") {
      if (p.applyState === "failed") return { kind: "error", text: t("proposalFailed", { error: p.applyError || "" }) };
      return { kind: "applied", text: t("proposalApplied") };
    }
    if (p.status === "rejected") return { kind: "rejected", text: t("proposalRejected") };
    return { kind: "pending", text: p.status || "" };
  }

  async function decide(button, p, decision) {
    state.outcomes.delete(p.id);
    await run(button, async () => {
      try {
        const project = await call("CanvasDecideProposal", { proposalId: p.id, decision });
        const fresh = project && [...(project.pendingPatchProposals || []), ...(project.pendingResultProposals || [])].find((x) => x.id === p.id);
        if (decision === "reject") state.outcomes.set(p.id, { kind: "rejected", text: t("proposalRejected") });
        else if (fresh && fresh.applyState === "failed") state.outcomes.set(p.id, { kind: "error", text: t("proposalFailed", { error: fresh.applyError || "" }) });
        else state.outcomes.set(p.id, { kind: "applied", text: t("proposalApplied") });
        if (project) update(project);
      } catch (err) {
        // The failure stays on the proposal it belongs to.
        state.outcomes.set(p.id, { kind: "error", text: t("proposalFailed", { error: errorText(err) }) });
        draw();
      }
    });
  }

  // The changes of a patch: each replaced file against the file as it is now, else the diff
  // text the client sent.
  async function loadDiff(p) {
    const box = h("div", { class: "proposal-diff" }, h("p", { class: "muted", text: t("loading") }));
    state.diffs.set(p.id, box);
    const files = Object.entries(p.updatedFiles || {});
    const parts = [];
    for (const [path, text] of files) {
      let before = "";
      let note = "";
      try {
        before = (await call("CanvasReadFile", path)) || "";
      } catch (err) {
        note = t("diffNewFile", { error: errorText(err) });
      }
      parts.push(h("h4", { class: "diff-file", text: path }), note ? h("p", { class: "muted", text: note }) : null, diffTable(lineDiff(before, String(text))));
    }
    if (files.length === 0 && p.patch) parts.push(patchText(p.patch));
    if (parts.length === 0) parts.push(h("p", { class: "muted", text: t("diffNone") }));
    replace(box, parts);
  }

  function resultPicture(p, images) {
    if (p.imageBase64) {
      const url = imageURL(base64Bytes(p.imageBase64), p.mimeType, images);
      return url ? h("img", { class: "proposal-image", src: url, alt: p.note || t("generatedImage") }) : h("p", { class: "error", text: t("notAPicture") });
    }
    const path = p.versionPath || p.canvasPath;
    if (!path) return null;
    const img = h("img", { class: "proposal-image", alt: p.note || t("generatedImage") });
    call("CanvasReadProjectBinaryFile", path)
      .then((payload) => {
        const url = payloadImageURL(payload, images);
        if (url) img.src = url;
        else img.replaceWith(h("p", { class: "error", text: t("notAPicture") }));
      })
      .catch((err) => img.replaceWith(h("p", { class: "muted", text: errorText(err) })));
    return img;
  }

  function drawProposal(p, isResult, images) {
    const status = statusText(p);
    const pending = p.status === "pending";
    const open = state.open.has(p.id);
    const files = p.affectedFiles || Object.keys(p.updatedFiles || {});
    const item = h(
      "li",
      { class: ["proposal", isResult ? "result" : "patch", "status-" + status.kind], dataset: { id: p.id } },
      h(
        "div",
        { class: "toolbar small" },
        h("strong", { class: "proposal-title", text: isResult ? p.note || t("generatedImage") : p.summary || t("patchUntitled") }),
        h("span", { class: "muted" },
          p.sourceClient ? h("span", { class: "proposal-client", text: p.sourceClient, attrs: { "data-user-text": "" } }) : null,
          p.sourceClient && p.createdAt ? " · " : null,
          p.createdAt ? shortTime(p.createdAt) : null),
        h("span", { class: "spacer" }),
        h("span", { class: ["badge", "proposal-outcome", status.kind === "applied" ? "ok" : status.kind === "error" ? "warn" : ""], attrs: { role: "status" }, text: status.text }),
      ),
      isResult ? null : h("p", { class: "proposal-files path", text: files.join(", ") }),
      isResult ? resultPicture(p, images) : null,
      h(
        "div",
        { class: "buttons" },
        isResult
          ? null
          : h("button", {
              type: "button",
              class: "show-changes",
              text: open ? t("hideChanges") : t("showChanges"),
              attrs: { "aria-expanded": open ? "true" : "false" },
              on: {
                click: () => {
                  if (open) {
                    state.open.delete(p.id);
                    state.diffs.delete(p.id);
                  } else {
                    state.open.add(p.id);
                    loadDiff(p);
                  }
                  draw();
                },
              },
            }),
        pending ? h("button", { type: "button", class: ["primary", "approve-proposal"], text: t("approve"), on: { click: (e) => decide(e.currentTarget, p, "approve") } }) : null,
        pending ? h("button", { type: "button", class: "reject-proposal", text: t("reject"), on: { click: (e) => decide(e.currentTarget, p, "reject") } }) : null,
      ),
      open ? state.diffs.get(p.id) : null,
    );
    return item;
  }

  // What a proposal's element is drawn from: the record (its large parts by their size), its
  // outcome, whether its changes are open, and the locale of its texts.
  function drawKey(p, isResult) {
    const { imageBase64, updatedFiles, ...rest } = p;
    const files = Object.entries(updatedFiles || {}).map(([path, text]) => [path, String(text).length]);
    return JSON.stringify([getLocale(), isResult, rest, files, String(imageBase64 || "").length, statusText(p), state.open.has(p.id)]);
  }

  function draw() {
    const p = state.project;
    const patches = (p && p.pendingPatchProposals) || [];
    const results = (p && p.pendingResultProposals) || [];
    const all = [...patches.map((x) => [x, false]), ...results.map((x) => [x, true])]
      .sort((x, y) => String(y[0].createdAt).localeCompare(String(x[0].createdAt)))
      .slice(0, shownLimit);
    element.hidden = all.length === 0;
    element.setAttribute("aria-label", t("proposals"));
    const waiting = all.filter(([x]) => x.status === "pending").length;
    heading.textContent = t("proposalsTitle", { n: waiting });
    const items = [];
    const shown = new Set();
    for (const [x, isResult] of all) {
      const key = drawKey(x, isResult);
      let entry = state.drawn.get(x.id);
      if (!entry || entry.key !== key) {
        if (entry) release(entry.images);
        const images = new Set();
        entry = { key, item: drawProposal(x, isResult, images), images };
        state.drawn.set(x.id, entry);
      }
      shown.add(x.id);
      items.push(entry.item);
    }
    for (const [id, entry] of state.drawn) {
      if (shown.has(id)) continue;
      release(entry.images);
      state.drawn.delete(id);
    }
    // Into place without taking out what stays: a proposal arriving on top moves none of the
    // others out of the page.
    items.forEach((item, i) => {
      const there = list.children[i] || null;
      if (there !== item) list.insertBefore(item, there);
    });
    while (list.children.length > items.length) list.lastElementChild.remove();
  }

  function update(project) {
    const previous = state.project ? state.project.id : "";
    state.project = project || null;
    if ((project ? project.id : "") !== previous) {
      state.outcomes.clear();
      state.open.clear();
      state.diffs.clear();
    }
    draw();
  }

  return { element, update, redraw: draw };
}
