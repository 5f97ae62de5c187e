// The skills view: the skills of the current web project (its own and the global ones it may
// offer) with the project's selection, imports from a folder or a ZIP archive into the project
// or the global store (the program asks for the source in its own dialog), and deletion.
import { h, replace } from "../lib/dom.js";
import { call, has } from "../lib/client.js";
import { t, onLocaleChange } from "../lib/i18n.js";
import { run, confirmDialog, showError, showInfo } from "../lib/ui.js";

export function createSkillsView(section) {
  const state = { project: null, globalSkills: [] };
  const refs = {};

  function build() {
    refs.project = h("div", { id: "skills-project" });
    refs.global = h("div", { id: "skills-global" });
    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("h2", { text: t("navSkills") }),
        h("span", { class: "spacer" }),
        h("button", { type: "button", id: "refresh-skills", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } }),
      ),
      h("section", { class: "card" }, h("h3", { text: t("skillsProject") }), refs.project),
      h("section", { class: "card" }, h("h3", { text: t("skillsGlobal") }), refs.global),
    );
    draw();
  }

  function importButtons(scope) {
    const op = scope === "global" ? "CanvasImportGlobalSkill" : "CanvasImportProjectSkill";
    if (!has(op)) return null;
    const button = (source, text) =>
      h("button", {
        type: "button",
        id: "skills-import-" + scope + "-" + source,
        text,
        on: {
          click: (e) =>
            run(e.currentTarget, async () => {
              const answer = await call(op, source);
              if (scope === "global") applyBootstrap(answer);
              else applyProject(answer);
              showInfo(t(scope === "global" ? "skillsImportedGlobal" : "skillsImportedProject"));
            }),
        },
      });
    return h("div", { class: "buttons" }, button("folder", t("skillsImportFolder")), button("zip", t("skillsImportZip")));
  }

  function deleteButton(skill, scope) {
    const op = scope === "global" ? "CanvasDeleteGlobalSkill" : "CanvasDeleteProjectSkill";
    if (!has(op)) return null;
    return h("button", {
      type: "button",
      class: "danger skill-delete",
      text: t("delete"),
      attrs: { "aria-label": t("delete") + " " + (skill.displayName || skill.name) },
      on: {
        click: async (e) => {
          const b = e.currentTarget;
          if (!(await confirmDialog(t("skillsDeleteConfirm", { name: skill.displayName || skill.name }), t("delete")))) return;
          await run(b, async () => {
            const answer = await call(op, skill.id);
            if (scope === "global") applyBootstrap(answer);
            else applyProject(answer);
          });
        },
      },
    });
  }

  // One skill: its name and summary, in a project the box that selects it.
  function skillRow(skill, selectable, scope) {
    const name = skill.displayName || skill.name || skill.id;
    const box = selectable
      ? h("input", { type: "checkbox", class: "skill-selected", checked: !!skill.selected, dataset: { id: skill.id }, attrs: { "aria-label": name } })
      : null;
    return h(
      "li",
      { class: "skill", dataset: { id: skill.id, scope: skill.scope || scope } },
      h("label", { class: "check" }, box, h("span", { class: "skill-name", text: name })),
      skill.summary ? h("span", { class: "muted", text: " — " + skill.summary }) : null,
      (skill.scope || scope) === scope ? deleteButton(skill, scope) : null,
    );
  }

  function draw() {
    if (!refs.project) return;
    const p = state.project;
    if (!p || p.kind !== "web") {
      replace(refs.project, h("p", { class: "muted", id: "skills-no-project", text: t("skillsNoProject") }));
    } else {
      const skills = Array.isArray(p.skills) ? p.skills : [];
      const list = h("ul", { id: "skills-project-list", class: "skills" }, skills.map((s) => skillRow(s, true, "project")));
      const save = has("CanvasSetProjectSkills")
        ? h("button", {
            type: "button",
            id: "skills-save-selection",
            class: "primary",
            text: t("skillsSaveSelection"),
            on: {
              click: (e) =>
                run(e.currentTarget, async () => {
                  const ids = [...list.querySelectorAll("input.skill-selected:checked")].map((el) => el.dataset.id);
                  applyProject(await call("CanvasSetProjectSkills", ids));
                  showInfo(t("skillsSelectionSaved", { n: ids.length }));
                }),
            },
          })
        : null;
      replace(
        refs.project,
        h("p", { class: "muted", text: t("skillsProjectOf", { name: p.name || p.id }) }),
        skills.length ? list : h("p", { class: "muted", id: "skills-none", text: t("skillsNone") }),
        h("div", { class: "buttons" }, skills.length ? save : null),
        importButtons("project"),
      );
    }
    const globals = state.globalSkills;
    replace(
      refs.global,
      globals.length
        ? h("ul", { id: "skills-global-list", class: "skills" }, globals.map((s) => skillRow(s, false, "global")))
        : h("p", { class: "muted", text: t("skillsNone") }),
      importButtons("global"),
    );
  }

  function applyProject(project) {
    if (project && typeof project === "object") state.project = project;
    draw();
  }

  function applyBootstrap(boot) {
    if (!boot || typeof boot !== "object") return;
    state.project = boot.currentProject || null;
    state.globalSkills = Array.isArray(boot.globalSkills) ? boot.globalSkills : [];
    draw();
  }

  async function load() {
    if (!has("CanvasGetBootstrap")) return;
    try {
      applyBootstrap(await call("CanvasGetBootstrap"));
    } catch (err) {
      showError(err, null, section);
    }
  }

  onLocaleChange(build);
  build();
  return { start: load, onShow: load };
}
