// The remote website viewer's texts, in the two locales (merged into the page's texts by i18n.js).
export const remoteViewerTexts = {
  "zh-CN": {
    remoteLoading: "正在加载网站…",
    remoteClearing: "正在清理网站数据…",
    remoteFailed: "网站加载失败",
    remoteClosed: "网站视图已关闭",
    remoteRetry: "重试",
    remoteReload: "重新加载",
    remoteHome: "回到首页",
    remoteOpenBrowser: "在浏览器中打开",
    remoteClearCache: "清除缓存",
    remoteClearData: "清除网站数据",
    remoteInputLabel: "网站视图的输入",
  },
  "en-US": {
    remoteLoading: "Loading the website…",
    remoteClearing: "Clearing the website's data…",
    remoteFailed: "The website failed to load",
    remoteClosed: "The website view is closed",
    remoteRetry: "Retry",
    remoteReload: "Reload",
    remoteHome: "Home",
    remoteOpenBrowser: "Open in browser",
    remoteClearCache: "Clear cache",
    remoteClearData: "Clear website data",
    remoteInputLabel: "Input to the website view",
  },
};
