// About: the service's version and the kind of runtime it reports.

import { el, errorBox, messageOf } from "../dom.js";
import { api, Unauthorized } from "../api.js";

export function mount(root) {
  const body = el("div", {}, el("p", { class: "muted" }, "正在读取…"));
  root.append(el("section", { class: "card about" }, el("h1", {}, "关于"), body));

  async function load() {
    body.replaceChildren(el("p", { class: "muted" }, "正在读取…"));
    try {
      const version = await api.get("/api/version");
      const runtime = await api.get("/api/runtime");
      const desktop = runtime === "desktop_web";
      body.replaceChildren(
        el("dl", { class: "facts" },
          el("dt", {}, "版本"), el("dd", {}, el("code", { class: "version" }, version ?? "")),
          el("dt", {}, "运行方式"), el("dd", {}, el("code", { class: "runtime" }, runtime ?? ""))),
        el("p", { class: "runtime-note" }, desktop
          ? "此服务由 QEL 桌面应用托管，请在桌面应用中检查和安装更新。"
          : "此服务独立运行，通过浏览器管理。"),
      );
    } catch (err) {
      if (!(err instanceof Unauthorized)) body.replaceChildren(errorBox(`读取服务信息失败: ${messageOf(err)}`, () => load()));
    }
  }
  load();
}
