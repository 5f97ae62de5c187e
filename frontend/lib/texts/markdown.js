// The Markdown preview's texts, in the two locales (merged into the page's texts by i18n.js).
export const markdownTexts = {
  "zh-CN": {
    markdownPreview: "Markdown 预览",
    pictureStored: "图片已保存为 {path}",
    // Diagrams and formulas.
    diagramLabel: "Mermaid 图表",
    diagramFailed: "图表无法绘制，下面是它的源文本",
    diagramNotSVG: "渲染结果不是 SVG 图形",
    rendererMissing: "图表和公式的渲染组件不可用（请运行 scripts/setup.sh 安装）：{error}",
    diagramRendererMissing: "图表的渲染组件不可用（请运行 scripts/setup.sh 安装），下面是图表的源文本",
  },
  "en-US": {
    markdownPreview: "Markdown preview",
    pictureStored: "Picture stored as {path}",
    // Diagrams and formulas.
    diagramLabel: "Mermaid diagram",
    diagramFailed: "The diagram could not be drawn; its source follows",
    diagramNotSVG: "The renderer gave no SVG picture",
    rendererMissing: "The diagram and formula renderers are not available (run scripts/setup.sh to install them): {error}",
    diagramRendererMissing: "The diagram renderer is not available (run scripts/setup.sh to install it); the diagram's source follows",
  },
};
