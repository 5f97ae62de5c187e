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
    recipeMissing: false, // the runtime is not installed and cannot be: no recipe is named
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
    refs.recipe = h("p", { id: "speech-recipe", class: "warn", hidden: true });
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
      refs.recipe,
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

  // Without a runtime that can be installed the view says what is missing (a recipe) instead
  // of sending the user to an Install that can only fail.
  function drawRuntime() {
    if (!refs.runtime) return;
    refs.recipe.hidden = !state.recipeMissing;
    refs.recipe.textContent = state.recipeMissing ? t("runtimeRecipeMissing") : "";
    refs.runtime.hidden = !state.runtimeError;
    refs.runtime.textContent = !state.runtimeError
      ? ""
      : state.recipeMissing
        ? t("speechRuntimeUnavailable", { error: state.runtimeError })
        : t("speechRuntimeMissing", { error: state.runtimeError });
  }

  // Whether the speech runtime is missing with no recipe to install it from.
  async function loadRuntime() {
    if (!has("CanvasListConnectors")) return;
    try {
      const list = await call("CanvasListConnectors");
      const items = Array.isArray(list) ? list : (list && (list.connectors || list.items)) || [];
      const tts = items.find((c) => (c.connectorId || c.id) === "tts");
      state.recipeMissing = !!(tts && !tts.installCompleted && tts.installUnavailable === "runtime-recipe-missing");
    } catch (err) {
      failed(err);
    }
    drawRuntime();
  }

  // A failure of the service: the runtime's refusal stays shown above the view (installing it is
  // the connectors view's button); any other failure is shown as usual.
  function failed(err) {
    const text = err && err.message !== undefined ? String(err.message) : String(err);
    if (/托管运行环境|RUNTIME_NOT_READY/.test(text)) {
      state.runtimeError = text;
      drawRuntime();
    }
    if (!isCancellation(err)) showError(err, null, section);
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
      h("div", { class: "toolbar" }, h("h4", { class: "voice-name", attrs: { "data-user-text": "" }, text: name }), h("span", { class: "spacer" }), buttons),
      v.referenceText ? h("p", { class: "voice-text", text: v.referenceText }) : null,
      tags.length ? h("p", { class: "muted voice-tags" }, t("speechTags") + ": ", h("span", { attrs: { "data-user-text": "" }, text: tags.join(", ") })) : null,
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
      showError(err, null, section);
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

  // Every setting of the saved settings that a synthesis request takes, in the order the
  // forms show them: choices for the enumerations, numbers, texts and the formats. The
  // settings form and the synthesis form are both made of these fields.
  const choice = (...values) => values.map((v) => [v, "speechChoice_" + (v === "" ? "none" : v)]);
  const settingFields = [
    { key: "mode", label: "speechMode", kind: "select", options: choice("clone", "instruct") },
    { key: "instruction", label: "speechInstruction", kind: "textarea", onlyMode: "instruct" },
    { key: "emotion", label: "speechEmotion", kind: "select", options: emotionOptions() },
    { key: "language", label: "speechLanguage", kind: "text" },
    { key: "dialect", label: "speechDialect", kind: "text" },
    { key: "volume", label: "speechVolume", kind: "select", options: choice("", "soft", "normal", "loud") },
    { key: "speed", label: "speechSpeed", kind: "number", attrs: { step: "0.05", min: "0.5", max: "2" } },
    { key: "formats", label: "speechFormats", kind: "formats" },
    { key: "computeMode", label: "speechComputeMode", kind: "select", options: choice("quality", "fast") },
    { key: "mastering", label: "speechMastering", kind: "select", options: choice("clean", "raw") },
    { key: "truePeakDb", label: "speechTruePeak", kind: "number", attrs: { step: "0.1", min: "-6", max: "-0.1" } },
    { key: "bitDepth", label: "speechBitDepth", kind: "select", options: [["16", "speechChoice_16"], ["24", "speechChoice_24"]], integer: true },
    { key: "outputGainDb", label: "speechOutputGain", kind: "number", attrs: { step: "0.5", min: "-12", max: "12" } },
    { key: "seed", label: "speechSeed", kind: "number", attrs: { step: "1", min: "0" }, integer: true },
    { key: "segmentation", label: "speechSegmentation", kind: "select", options: choice("model", "sentence") },
    { key: "textCleanup", label: "speechTextCleanup", kind: "select", options: choice("narration", "verbatim") },
    { key: "disableTextNormalization", label: "speechDisableTextNormalization", kind: "checkbox" },
    { key: "outputDirectory", label: "speechOutputDirectory", kind: "text" },
  ];
  const formatChoices = ["wav", "mp3", "flac"];

  // The emotions offered; the model takes the word itself.
  function emotionOptions() {
    const emotions = [["开心", "happy"], ["悲伤", "sad"], ["生气", "angry"], ["惊讶", "surprised"], ["平静", "calm"], ["温柔", "gentle"], ["严肃", "serious"]];
    return [["", "speechChoice_none"], ...emotions.map(([v, name]) => [v, "speechEmotion_" + name])];
  }

  // The fields with `values` filled in (ids "<prefix>-<key>"); read() gives the settings they
  // hold, each key present. A saved value outside a choice's options stays a choice of its own.
  function settingInputs(prefix, values) {
    const inputs = {};
    const rows = [];
    for (const f of settingFields) {
      const id = prefix + "-" + f.key;
      const value = values[f.key];
      let input;
      if (f.kind === "select") {
        const options = f.options.map(([v, label]) => h("option", { value: v, text: t(label) }));
        const current = value === undefined || value === null ? "" : String(value);
        if (!f.options.some(([v]) => v === current)) options.push(h("option", { value: current, text: current }));
        input = h("select", { id }, options);
        input.value = current;
      } else if (f.kind === "textarea") {
        input = h("textarea", { id, class: "wide", rows: 2, value: value || "" });
      } else if (f.kind === "checkbox") {
        input = h("input", { type: "checkbox", id, checked: !!value });
      } else if (f.kind === "formats") {
        const chosen = Array.isArray(value) && value.length ? value : ["wav"];
        input = h(
          "span",
          { id, class: "formats" },
          formatChoices.map((fmt) =>
            h("label", {}, h("input", { type: "checkbox", value: fmt, checked: fmt === "wav" || chosen.includes(fmt), disabled: fmt === "wav" }), " ", fmt),
          ),
        );
      } else {
        input = h("input", { type: f.kind, id, value: value === undefined || value === null ? "" : String(value), attrs: f.attrs || {} });
      }
      inputs[f.key] = input;
      const label = h(f.kind === "formats" ? "div" : "label", { class: "stack", dataset: { setting: f.key } }, h("span", { text: t(f.label) }), input);
      rows.push(label);
    }
    // The instruction only where the mode uses it.
    const follow = () => {
      for (const f of settingFields) {
        if (f.onlyMode) rows[settingFields.indexOf(f)].hidden = inputs.mode.value !== f.onlyMode;
      }
    };
    inputs.mode.addEventListener("change", follow);
    follow();
    const read = () => {
      const out = {};
      for (const f of settingFields) {
        const input = inputs[f.key];
        if (f.kind === "checkbox") out[f.key] = input.checked;
        else if (f.kind === "formats") out[f.key] = [...input.querySelectorAll("input:checked")].map((c) => c.value);
        else if (f.kind === "number" || f.integer) {
          const raw = input.value.trim();
          out[f.key] = raw === "" ? 0 : f.integer ? Math.trunc(Number(raw)) : Number(raw);
        } else out[f.key] = input.value.trim();
      }
      return out;
    };
    return { rows, read, inputs };
  }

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
    const voice = voiceSelect("speech-default-voice", s.defaultVoiceId || "", "speechNoDefaultVoice");
    refs.settingsVoice = voice;
    const fields = settingInputs("speech-setting", s);
    const form = h(
      "form",
      {
        class: "card",
        on: {
          submit: (e) => {
            e.preventDefault();
            act(form.querySelector("button[type=submit]"), async () => {
              const next = { ...state.settings, ...fields.read(), defaultVoiceId: voice.value };
              state.settings = await call("CanvasSaveTTSSettings", next);
              drawSettings();
              drawSynthesis();
              showInfo(t("saved"));
            });
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: t("speechDefaultVoice") }), voice),
      fields.rows,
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
    drawSynthesis();
  }

  // ---- synthesis ----

  // The form starts from the saved settings, every field of the request shown and sent: what
  // the form shows is what the synthesis uses.
  function drawSynthesis() {
    if (!refs.synthesis) return;
    const typed = refs.synthesisText ? refs.synthesisText.value : "";
    const text = h("textarea", { id: "speech-text", class: "wide", rows: 4, placeholder: t("speechTextPlaceholder"), value: typed });
    refs.synthesisText = text;
    const saved = state.settings || {};
    const voice = voiceSelect("speech-voice", saved.defaultVoiceId || "", "speechDefaultVoiceChoice");
    refs.synthesisVoice = voice;
    const fields = settingInputs("speech-synthesis", saved);
    const form = h(
      "form",
      {
        class: "card",
        on: {
          submit: (e) => {
            e.preventDefault();
            act(form.querySelector("button[type=submit]"), async () => {
              const request = { ...fields.read(), text: text.value, voiceId: voice.value };
              const job = await call("CanvasStartTTSSynthesis", request);
              track(job);
            });
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: t("speechText") }), text),
      h("label", { class: "stack" }, h("span", { text: t("speechVoice") }), voice),
      h("details", { class: "synthesis-settings", open: true }, h("summary", { text: t("speechSynthesisSettings") }), fields.rows),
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
    await loadRuntime();
    await loadSettings();
    await loadVoices();
  }

  on("canvas:connectors-changed", () => {
    loadVoices();
    loadRuntime();
  });
  onLocaleChange(build);
  build();

  return { start: load };
}
