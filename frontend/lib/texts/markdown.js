// The Markdown preview's texts, in the two locales (merged into the page's texts by i18n.js).
export const markdownTexts = {
  "zh-CN": {
    markdownPreview: "Markdown 预览",
    pictureStored: "图片已保存为 {path}",
  },
  "en-US": {
    markdownPreview: "Markdown preview",
    pictureStored: "Picture stored as {path}",
  },
};
