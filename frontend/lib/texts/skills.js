// The Skills view's texts, in the two locales (merged into the page's texts by i18n.js).
export const skillsTexts = {
  "zh-CN": {
    navSkills: "Skill",
    skillsProject: "当前项目的 Skill",
    skillsGlobal: "全局 Skill",
    skillsProjectOf: "项目：{name}。勾选要提供给 AI 的 Skill。",
    skillsNoProject: "请先在画布中打开一个网页项目。",
    skillsNone: "还没有 Skill。",
    skillsSaveSelection: "保存选择",
    skillsImportFolder: "从文件夹导入",
    skillsImportZip: "从 ZIP 导入",
    skillsDeleteConfirm: "删除 Skill “{name}”？",
  },
  "en-US": {
    navSkills: "Skills",
    skillsProject: "Skills of the current project",
    skillsGlobal: "Global skills",
    skillsProjectOf: "Project: {name}. Tick the skills to offer to AI clients.",
    skillsNoProject: "Open a web project in the Canvas first.",
    skillsNone: "No skills yet.",
    skillsSaveSelection: "Save selection",
    skillsImportFolder: "Import a folder",
    skillsImportZip: "Import a ZIP",
    skillsDeleteConfirm: "Delete the skill “{name}”?",
  },
};
