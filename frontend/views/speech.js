// The speech view: the global voice library (archived voices on request), the voice form with
// a reference audio picked in the program's open dialog and kept staged until the voice is
// saved, the speech settings, and syntheses of the current Canvas project followed while they
// run, with each output played in the page and saved elsewhere. Voice names, texts and tags
// come from users and AI clients: they only ever become text nodes.
import { h, replace, shortTime, sizeText } from "../lib/dom.js";
import { call, has, on, isCancellation } from "../lib/client.js";
import { t, onLocaleChange } from "../lib/i18n.js";
import { run, showError, showInfo, confirmDialog } from "../lib/ui.js";

const pollMs = 500;
const jobStateKeys = { queued: "speechJobQueued", running: "speechJobRunning", succeeded: "speechJobSucceeded", failed: "speechJobFailed", canceled: "speechJobCanceled" };

function jobStateText(value) {
  const key = jobStateKeys[value];
  return key ? t(key) : String(value || "—");
}

export function createSpeechView(section) {
  const state = {
    voices: [],
    archived: false,
    settings: null,
    form: null, // { voice (null for a new one), staged (the picked StagedFile or null) }
    jobs: new Map(), // id -> job, newest last
    runtimeError: "",
  };
  const refs = {};
  const players = new Map(); // voice or output -> the data URL read for it
  const audios = new Map(); // voice or output -> its audio element last drawn

  // Reads a voice's or an output's audio and plays it. The lists are drawn again whenever the
  // program reports a change, also while the audio is read: the element drawn last plays it,
  // and every later drawing takes the data URL from `players`.
  async function play(key, read) {
    const payload = await read();
    players.set(key, payload.dataUrl);
    const audio = audios.get(key);
    if (!audio) return;
    audio.src = payload.dataUrl;
    audio.hidden = false;
    await audio.play().catch(() => {});
  }

  function build() {
    refs.runtime = h("p", { id: "speech-runtime", class: "error", hidden: true });
    refs.voices = h("ul", { id: "speech-voices", class: "cards" });
    refs.form = h("div", { id: "speech-voice-form" });
    refs.settings = h("div", { id: "speech-settings" });
    refs.synthesis = h("div", { id: "speech-synthesis" });
    refs.jobs = h("ul", { id: "speech-jobs", class: "cards" });
    refs.archived = h("input", {
      type: "checkbox",
      id: "speech-show-archived",
      checked: state.archived,
      on: { change: (e) => { state.archived = e.currentTarget.checked; loadVoices(); } },
    });
    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("h2", { text: t("navSpeech") }),
        h("span", { class: "spacer" }),
        h("label", {}, refs.archived, " ", t("speechShowArchived")),
        h("button", { type: "button", id: "speech-new-voice", text: t("speechNewVoice"), on: { click: () => openForm(null) } }),
        h("button", { type: "button", id: "speech-refresh", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } }),
      ),
      refs.runtime,
      h("h3", { text: t("speechVoices") }),
      refs.voices,
      refs.form,
      h("h3", { text: t("speechSynthesis") }),
      refs.synthesis,
      refs.jobs,
      h("h3", { text: t("speechSettings") }),
      refs.settings,
    );
    drawVoices();
    drawForm();
    drawSettings();
    drawSynthesis();
    drawJobs();
    drawRuntime();
  }

  function drawRuntime() {
    if (!refs.runtime) return;
    refs.runtime.hidden = !state.runtimeError;
    refs.runtime.textContent = state.runtimeError ? t("speechRuntimeMissing", { error: state.runtimeError }) : "";
  }

  // A failure of the service: the runtime's refusal stays shown above the view (installing it is
  // the connectors view's button); any other failure is shown as usual.
  function failed(err) {
    const text = err && err.message !== undefined ? String(err.message) : String(err);
    if (/托管运行环境|RUNTIME_NOT_READY/.test(text)) {
      state.runtimeError = text;
      drawRuntime();
    }
    if (!isCancellation(err)) showError(err);
  }

  async function act(button, fn) {
    if (button) button.disabled = true;
    try {
      return await fn();
    } catch (err) {
      failed(err);
      return undefined;
    } finally {
      if (button) button.disabled = false;
    }
  }

  // ---- voices ----

  function drawVoices() {
    if (!refs.voices) return;
    if (state.voices.length === 0) {
      replace(refs.voices, h("li", { class: "muted", text: t("speechNoVoices") }));
      return;
    }
    replace(refs.voices, state.voices.map(voiceCard));
  }

  function voiceCard(v) {
    const archived = !!v.deletedAt;
    const playerKey = "voice\n" + v.voiceId;
    const audio = h("audio", { controls: true, preload: "auto", class: "voice-audio", hidden: !players.has(playerKey) });
    if (players.has(playerKey)) audio.src = players.get(playerKey);
    audios.set(playerKey, audio);
    const buttons = h("div", { class: "buttons" });
    const name = v.displayName || v.voiceId;
    const button = (cls, key, fn) =>
      h("button", { type: "button", class: cls, text: t(key), attrs: { "aria-label": t(key) + " " + name }, on: { click: (e) => act(e.currentTarget, fn) } });
    buttons.append(
      button("play-reference", "speechPlayReference", () => play(playerKey, () => call("CanvasReadTTSVoiceAudio", v.voiceId))),
    );
    if (!archived) {
      buttons.append(
        button("edit-voice", "speechEditVoice", async () => openForm(v)),
        button("archive-voice", "speechArchive", async () => {
          await call("CanvasDeleteTTSVoice", v.voiceId);
          await loadVoices();
        }),
      );
    } else {
      buttons.append(
        button("restore-voice", "speechRestore", async () => {
          await call("CanvasRestoreTTSVoice", v.voiceId);
          await loadVoices();
        }),
        button("purge-voice", "speechPurge", async () => {
          if (!(await confirmDialog(t("speechPurgeConfirm", { name }), t("speechPurge")))) return;
          await call("CanvasPermanentlyDeleteTTSVoice", v.voiceId);
          await loadVoices();
        }),
      );
    }
    const tags = Array.isArray(v.tags) ? v.tags : [];
    const times = [t("speechCreatedAt", { time: shortTime(v.createdAt || "") }), t("speechUpdatedAt", { time: shortTime(v.updatedAt || "") })];
    if (archived) times.push(t("speechArchivedAt", { time: shortTime(v.deletedAt) }));
    return h(
      "li",
      { class: ["card", "voice", archived ? "archived" : ""], dataset: { id: v.voiceId } },
      h("div", { class: "toolbar" }, h("h4", { class: "voice-name", text: name }), h("span", { class: "spacer" }), buttons),
      v.referenceText ? h("p", { class: "voice-text", text: v.referenceText }) : null,
      tags.length ? h("p", { class: "muted voice-tags", text: t("speechTags") + ": " + tags.join(", ") }) : null,
      h("p", { class: "muted", text: times.join(" · ") }),
      audio,
    );
  }

  async function loadVoices() {
    if (!has("CanvasListTTSVoices")) return;
    try {
      const list = await call("CanvasListTTSVoices", state.archived);
      state.voices = Array.isArray(list) ? list : [];
    } catch (err) {
      failed(err);
    }
    drawVoices();
    fillVoiceOptions(refs.synthesisVoice);
    fillVoiceOptions(refs.settingsVoice);
  }

  // ---- the voice form ----

  // Drops the picked file that no voice consumed.
  async function discardStaged() {
    const staged = state.form && state.form.staged;
    if (!staged) return;
    state.form.staged = null;
    try {
      await call("CanvasDiscardTTSVoiceFile", staged.id);
    } catch (err) {
      showError(err);
    }
  }

  async function openForm(voice) {
    await closeForm();
    state.form = { voice, staged: null };
    drawForm();
  }

  async function closeForm() {
    await discardStaged();
    state.form = null;
    drawForm();
  }

  function drawForm() {
    if (!refs.form) return;
    const f = state.form;
    if (!f) {
      refs.form.replaceChildren();
      return;
    }
    const v = f.voice || {};
    const name = h("input", { type: "text", id: "speech-voice-name", class: "wide", value: v.displayName || "" });
    const text = h("textarea", { id: "speech-voice-text", class: "wide", rows: 3, value: v.referenceText || "" });
    const tags = h("input", { type: "text", id: "speech-voice-tags", class: "wide", value: (v.tags || []).join(", "), placeholder: t("speechTagsPlaceholder") });
    const picked = h("span", { id: "speech-voice-file", class: "muted", text: f.staged ? f.staged.name : f.voice ? t("speechKeepReference") : t("speechNoFile") });
    const pick = h("button", {
      type: "button",
      id: "speech-pick-file",
      text: t("speechPickFile"),
      on: {
        click: (e) =>
          act(e.currentTarget, async () => {
            const staged = await call("CanvasChooseTTSVoiceFile");
            if (state.form !== f) {
              await call("CanvasDiscardTTSVoiceFile", staged.id);
              return;
            }
            await discardStaged();
            f.staged = staged;
            picked.textContent = staged.name;
          }),
      },
    });
    const save = async (e) => {
      e.preventDefault();
      const button = form.querySelector("button[type=submit]");
      await act(button, async () => {
        const request = {
          voiceId: v.voiceId || "",
          displayName: name.value,
          referenceText: text.value,
          tags: tags.value.split(/[,，]/).map((s) => s.trim()).filter(Boolean),
          stagedFileId: f.staged ? f.staged.id : "",
        };
        // The store drops the staged file after the attempt, whatever its outcome.
        const consumed = f.staged;
        f.staged = null;
        try {
          await call(f.voice ? "CanvasUpdateTTSVoice" : "CanvasCreateTTSVoice", request);
        } catch (err) {
          if (consumed) picked.textContent = t("speechNoFile");
          throw err;
        }
        state.form = null;
        drawForm();
        showInfo(t("saved"));
        await loadVoices();
      });
    };
    const form = h(
      "form",
      { class: "card", on: { submit: save } },
      h("h4", { text: f.voice ? t("speechEditVoice") : t("speechNewVoice") }),
      h("p", {}, pick, " ", picked),
      h("label", { class: "stack" }, h("span", { text: t("speechVoiceName") }), name),
      h("label", { class: "stack" }, h("span", { text: t("speechReferenceText") }), text),
      h("label", { class: "stack" }, h("span", { text: t("speechTags") }), tags),
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "submit", class: "primary", id: "speech-save-voice", text: t("save") }),
        h("button", { type: "button", id: "speech-close-form", text: t("cancel"), on: { click: () => closeForm() } }),
      ),
    );
    replace(refs.form, form);
  }

  // ---- settings ----

  const settingFields = [
    ["mode", "speechMode", "text"],
    ["computeMode", "speechComputeMode", "text"],
    ["mastering", "speechMastering", "text"],
    ["language", "speechLanguage", "text"],
    ["speed", "speechSpeed", "number"],
    ["outputDirectory", "speechOutputDirectory", "text"],
  ];

  // A choice of the active voices; its options follow the library while the choice is kept.
  function voiceSelect(id, value, emptyKey) {
    const select = h("select", { id, dataset: { empty: emptyKey, want: value }, on: { change: (e) => { e.currentTarget.dataset.want = e.currentTarget.value; } } });
    fillVoiceOptions(select, value);
    return select;
  }

  function fillVoiceOptions(select, value) {
    if (!select) return;
    const chosen = value !== undefined ? value : select.dataset.want || "";
    select.dataset.want = chosen;
    const active = state.voices.filter((v) => !v.deletedAt);
    replace(
      select,
      h("option", { value: "", text: t(select.dataset.empty) }),
      active.map((v) => h("option", { value: v.voiceId, text: v.displayName || v.voiceId })),
    );
    select.value = active.some((v) => v.voiceId === chosen) ? chosen : "";
  }

  function drawSettings() {
    if (!refs.settings) return;
    const s = state.settings;
    if (!s) {
      refs.settings.replaceChildren();
      return;
    }
    const inputs = {};
    const voice = voiceSelect("speech-default-voice", s.defaultVoiceId || "", "speechNoDefaultVoice");
    refs.settingsVoice = voice;
    const formats = h("input", { type: "text", id: "speech-formats", value: (s.formats || []).join(", ") });
    const form = h(
      "form",
      {
        class: "card",
        on: {
          submit: (e) => {
            e.preventDefault();
            act(form.querySelector("button[type=submit]"), async () => {
              const next = { ...state.settings, defaultVoiceId: voice.value };
              for (const [key, , type] of settingFields) {
                const raw = inputs[key].value.trim();
                if (type === "number") next[key] = raw === "" ? 0 : Number(raw);
                else next[key] = raw;
              }
              next.formats = formats.value.split(/[,，\s]+/).map((x) => x.trim()).filter(Boolean);
              state.settings = await call("CanvasSaveTTSSettings", next);
              drawSettings();
              showInfo(t("saved"));
            });
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: t("speechDefaultVoice") }), voice),
      settingFields.map(([key, label, type]) => {
        inputs[key] = h("input", { type, id: "speech-setting-" + key, value: s[key] !== undefined ? String(s[key]) : "", attrs: type === "number" ? { step: "any" } : {} });
        return h("label", { class: "stack" }, h("span", { text: t(label) }), inputs[key]);
      }),
      h("label", { class: "stack" }, h("span", { text: t("speechFormats") }), formats),
      h("div", { class: "buttons" }, h("button", { type: "submit", class: "primary", id: "speech-save-settings", text: t("save") })),
    );
    replace(refs.settings, form);
  }

  async function loadSettings() {
    if (!has("CanvasGetTTSSettings")) return;
    try {
      state.settings = await call("CanvasGetTTSSettings");
    } catch (err) {
      failed(err);
    }
    drawSettings();
    if (refs.synthesisVoice && !refs.synthesisVoice.dataset.want && state.settings) fillVoiceOptions(refs.synthesisVoice, state.settings.defaultVoiceId || "");
  }

  // ---- synthesis ----

  function drawSynthesis() {
    if (!refs.synthesis) return;
    const text = h("textarea", { id: "speech-text", class: "wide", rows: 4, placeholder: t("speechTextPlaceholder") });
    const voice = voiceSelect("speech-voice", (state.settings && state.settings.defaultVoiceId) || "", "speechDefaultVoiceChoice");
    refs.synthesisVoice = voice;
    const formats = h("input", { type: "text", id: "speech-synthesis-formats", placeholder: "wav, mp3" });
    const speed = h("input", { type: "number", id: "speech-synthesis-speed", attrs: { step: "any", min: "0" } });
    const instruction = h("input", { type: "text", id: "speech-synthesis-instruction", class: "wide" });
    const form = h(
      "form",
      {
        class: "card",
        on: {
          submit: (e) => {
            e.preventDefault();
            act(form.querySelector("button[type=submit]"), async () => {
              const request = { text: text.value, voiceId: voice.value };
              const list = formats.value.split(/[,，\s]+/).map((x) => x.trim()).filter(Boolean);
              if (list.length) request.formats = list;
              if (speed.value.trim() !== "") request.speed = Number(speed.value);
              if (instruction.value.trim() !== "") request.instruction = instruction.value;
              const job = await call("CanvasStartTTSSynthesis", request);
              track(job);
            });
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: t("speechText") }), text),
      h("label", { class: "stack" }, h("span", { text: t("speechVoice") }), voice),
      h("label", { class: "stack" }, h("span", { text: t("speechFormats") }), formats),
      h("label", { class: "stack" }, h("span", { text: t("speechSpeed") }), speed),
      h("label", { class: "stack" }, h("span", { text: t("speechInstruction") }), instruction),
      h("div", { class: "buttons" }, h("button", { type: "submit", class: "primary", id: "speech-start", text: t("speechStart") })),
    );
    replace(refs.synthesis, form);
  }

  // ---- jobs ----

  const finished = (job) => ["succeeded", "failed", "canceled"].includes(job.state);

  function track(job) {
    if (!job || !job.id) return;
    state.jobs.set(job.id, job);
    drawJobs();
    if (!finished(job)) setTimeout(() => poll(job.id), pollMs);
  }

  async function poll(id) {
    try {
      const job = await call("CanvasGetTTSSynthesisJob", id);
      track(job);
    } catch (err) {
      failed(err);
    }
  }

  function drawJobs() {
    if (!refs.jobs) return;
    const jobs = [...state.jobs.values()].reverse();
    replace(refs.jobs, jobs.map(jobCard));
  }

  function jobCard(job) {
    const outputs = Array.isArray(job.outputs) ? job.outputs : [];
    const progress = job.state === "running" && job.progress ? " " + Math.round(job.progress * 100) + "%" : "";
    return h(
      "li",
      { class: "card speech-job", dataset: { id: job.id, state: job.state || "" } },
      h(
        "div",
        { class: "toolbar" },
        h("h4", { text: job.id }),
        h("span", { class: ["badge", "job-state", job.state === "succeeded" ? "ok" : job.state === "failed" ? "warn" : ""], text: jobStateText(job.state) + progress }),
      ),
      job.stage && !finished(job) ? h("p", { class: "muted", text: job.stage }) : null,
      job.error ? h("p", { class: "error", text: (job.error.code ? job.error.code + ": " : "") + (job.error.message || "") }) : null,
      outputs.length ? h("ul", { class: "speech-outputs" }, outputs.map((o) => outputItem(job, o))) : null,
    );
  }

  function outputItem(job, o) {
    const key = job.id + "\n" + o.path;
    const audible = /^audio\//.test(o.mimeType || "");
    const audio = h("audio", { controls: true, preload: "auto", class: "output-audio", hidden: !players.has(key) });
    if (players.has(key)) audio.src = players.get(key);
    audios.set(key, audio);
    const label = o.path + " · " + (o.mimeType || "") + (o.size ? " · " + sizeText(o.size) : "");
    return h(
      "li",
      { class: "speech-output", dataset: { path: o.path } },
      h("span", { class: "output-path", text: label }),
      " ",
      audible
        ? h("button", {
            type: "button",
            class: "play-output",
            text: t("speechPlay"),
            attrs: { "aria-label": t("speechPlay") + " " + o.path },
            on: {
              click: (e) => act(e.currentTarget, () => play(key, () => call("CanvasReadTTSOutput", job.id, o.path))),
            },
          })
        : null,
      h("button", {
        type: "button",
        class: "save-output",
        text: t("speechSaveOutput"),
        attrs: { "aria-label": t("speechSaveOutput") + " " + o.path },
        on: {
          click: (e) =>
            act(e.currentTarget, async () => {
              const where = await call("CanvasSaveTTSOutput", job.id, o.path);
              showInfo(t("speechOutputSaved", { path: where }));
            }),
        },
      }),
      audio,
    );
  }

  async function load() {
    state.runtimeError = "";
    drawRuntime();
    await loadSettings();
    await loadVoices();
  }

  on("canvas:connectors-changed", () => loadVoices());
  onLocaleChange(build);
  build();

  return { start: load };
}
