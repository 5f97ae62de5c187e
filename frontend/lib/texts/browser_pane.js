// The browser pane's texts, in the two locales (merged into the page's texts by i18n.js).
export const browserPaneTexts = {
  "zh-CN": {
    browserPaneTitle: "外部网页",
    browserPaneClose: "关闭网页",
    browserPhaseLoading: "正在加载",
    browserPhaseReady: "已就绪",
    browserPhaseFilling: "正在填写",
    browserPhaseReview: "请核对后亲自提交",
    browserPhaseManual: "请补全标出的字段",
    browserPhaseFailed: "填写失败",
    browserPhaseClosed: "已关闭",
  },
  "en-US": {
    browserPaneTitle: "Outside page",
    browserPaneClose: "Close page",
    browserPhaseLoading: "Loading",
    browserPhaseReady: "Ready",
    browserPhaseFilling: "Filling",
    browserPhaseReview: "Review and submit yourself",
    browserPhaseManual: "Complete the marked fields",
    browserPhaseFailed: "Fill failed",
    browserPhaseClosed: "Closed",
  },
};
