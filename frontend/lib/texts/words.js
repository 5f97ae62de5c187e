// The words of the identifiers the program sends (connector states and blockers, connector call
// steps, operation names), in the two locales (looked up by i18n.js).
export const identifierWords = {
  "zh-CN": {
    state: {
      connected: "已连接", connecting: "连接中", reconnecting: "重新连接中", disconnected: "未连接", degraded: "部分可用",
      reconfiguring: "重新配置中", disconnecting: "断开中", disabled: "已停用", blocked: "已阻止", failed: "失败",
      installing: "安装中", uninstalling: "卸载中", unavailable: "不可用",
    },
    blocker: {
      not_supported: "不支持", auth_required: "需要登录", invalid_config: "配置无效", dependency_missing: "缺少依赖",
      plugin_not_enabled: "插件未启用", host_key_untrusted: "主机密钥未信任", host_key_changed: "主机密钥已变更",
      connection_failed: "连接失败", tool_refresh_failed: "工具刷新失败", disconnect_failed: "断开失败",
      install_failed: "安装失败", uninstall_failed: "卸载失败", runtime_inconsistent: "运行状态不一致",
      connection_lost: "连接中断", full_access_required: "需要 Full Access",
    },
    call: { approved: "已批准", denied: "已拒绝", ok: "已完成", error: "失败" },
    job: { queued: "排队中", running: "运行中" },
    syncStep: { connect: "连接数据源", "read-source": "读取数据", "write-dataset": "写入数据集", completed: "已完成", failed: "失败" },
    trigger: { runtime: "运行时触发", schedule: "定时", appEvent: "应用事件", systemEvent: "系统事件" },
    fileKind: { image: "图片", video: "视频", audio: "音频", doc: "文档", archive: "压缩包", other: "其他", file: "文件" },
    featureStatus: {
      active: "已启用", disabled_globally: "通知已全部关闭", disabled_by_app: "已被应用停用",
      disabled_by_bridge: "已在通知桥停用", permission_revoked: "权限已撤销",
    },
    op: {
      write: "写入", read: "读取", list: "列出", get: "获取", set: "设置", delete: "删除", move: "移动", copy: "复制",
      create: "创建", import: "导入", export: "导出", download: "下载", upload: "上传", run: "运行", start: "启动",
      stop: "停止", restart: "重启", open: "打开", save: "保存", search: "搜索", add: "添加", update: "更新",
      apply: "应用", stage: "暂存", extract: "解压", complete: "完成", batch: "批量", chmod: "修改权限", mkdir: "新建文件夹",
      canvas: "画布", file: "文件", files: "文件", binary: "二进制", runtime: "运行时", process: "进程", processes: "进程",
      logs: "日志", command: "命令", work: "工作", context: "上下文", for: "", to: "到", url: "网址", archive: "压缩包",
      external: "外部", chunk: "分块", image: "图片", layer: "图层", generated: "生成的", from: "来自", project: "项目",
      proposal: "提议", patch: "补丁", markdown: "Markdown", preview: "预览", skill: "技能", skills: "技能",
      mcp: "MCP", server: "服务", cloudflare: "Cloudflare", tunnel: "隧道", workspace: "工作区", edit: "编辑", result: "结果",
      // The rest of the words of the Canvas tools and their activity names.
      a: "", ref: "引用", ai: "AI ", code: "代码", pending: "待处理的", confirm: "确认", connector: "连接器",
      cloudmodels: "云端模型服务", compute: "AI 算力", annotations: "标注", build: "构建", errors: "错误", tree: "树",
      images: "图片", current: "当前", asset: "素材", patches: "补丁", status: "状态", selected: "选中的", region: "区域",
      propose: "提议", request: "请求", text: "文本", range: "范围", validate: "校验", writeback: "写回", target: "目标",
      updated: "已更新", created: "已创建", decided: "已决定",
    },
  },
  "en-US": {
    state: {
      connected: "connected", connecting: "connecting", reconnecting: "reconnecting", disconnected: "disconnected",
      degraded: "degraded", reconfiguring: "reconfiguring", disconnecting: "disconnecting", disabled: "disabled",
      blocked: "blocked", failed: "failed", installing: "installing", uninstalling: "uninstalling", unavailable: "unavailable",
    },
    blocker: {
      not_supported: "not supported", auth_required: "sign-in required", invalid_config: "invalid settings",
      dependency_missing: "missing dependency", plugin_not_enabled: "plug-in not enabled",
      host_key_untrusted: "host key not trusted", host_key_changed: "host key changed", connection_failed: "connection failed",
      tool_refresh_failed: "tool refresh failed", disconnect_failed: "disconnect failed", install_failed: "install failed",
      uninstall_failed: "uninstall failed", runtime_inconsistent: "runtime inconsistent", connection_lost: "connection lost",
      full_access_required: "Full Access required",
    },
    call: { approved: "approved", denied: "denied", ok: "finished", error: "failed" },
    job: { queued: "queued", running: "running" },
    syncStep: { connect: "connecting to the source", "read-source": "reading the data", "write-dataset": "writing the dataset", completed: "done", failed: "failed" },
    trigger: { runtime: "while running", schedule: "scheduled", appEvent: "app event", systemEvent: "system event" },
    fileKind: { image: "image", video: "video", audio: "audio", doc: "document", archive: "archive", other: "other", file: "file" },
    featureStatus: {
      active: "active", disabled_globally: "all notifications off", disabled_by_app: "turned off by the app",
      disabled_by_bridge: "turned off here", permission_revoked: "permission withdrawn",
    },
    op: {},
  },
};
