// Routes: how one running instance reaches each peer, every 2 s.

import { el, errorBox, messageOf } from "../dom.js";
import { api, Unauthorized } from "../api.js";
import { instancePicker } from "./instance_picker.js";
import { lossText, rttText, stackTable } from "./format.js";

const INTERVAL_MS = 2000;
const COLUMNS = ["对端虚拟 IP", "地址", "协议", "跳数", "延迟", "丢包"];

export function routeRows(items) {
  const rows = [];
  for (const item of items) {
    for (const r of item.routes) {
      rows.push({
        attrs: { "data-ip": item.ip, "data-addr": r.addr },
        values: [
          item.ip,
          r.addr,
          r.protocol.toUpperCase(),
          r.metric === 1 ? "1（直连）" : String(r.metric),
          el("span", { "data-field": "rtt" }, rttText(r.rtt)),
          lossText(r.loss_rate),
        ],
      });
    }
  }
  return rows;
}

export function mount(root, { scope }) {
  const status = el("p", { class: "notice", role: "status", "aria-live": "polite" });
  const problem = el("div");
  const body = el("div", { class: "view-body" });
  const picker = instancePicker("/routes", () => poller.refresh());
  root.append(el("section", { class: "card", "aria-label": "路由" },
    el("h1", {}, "路由"), picker.element, status, problem, body));

  const poller = scope.poller(async () => {
    const file = await picker.load();
    problem.replaceChildren();
    if (!file) {
      status.textContent = "没有运行中的网络实例。";
      body.replaceChildren();
      return true;
    }
    const items = (await api.get("/api/routes", { file_name: file })) ?? [];
    if (file !== picker.value) return true; // another instance was chosen meanwhile
    const rows = routeRows(items);
    status.textContent = rows.length ? `${items.length} 个对端，${rows.length} 条路由` : "暂无路由。";
    body.replaceChildren(...(rows.length ? [stackTable("路由表", COLUMNS, rows, "routes")] : []));
    return true;
  }, INTERVAL_MS, {
    onError: (err) => {
      if (err instanceof Unauthorized) return false;
      problem.replaceChildren(errorBox(`读取路由失败: ${messageOf(err)}（稍后自动重试）`));
      return true;
    },
  });
  poller.start();
}
