// Routes: how one running instance reaches each peer, every 2 s.

import { el } from "../dom.js";
import { mountInstanceList } from "./instance_picker.js";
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
  mountInstanceList(root, scope, {
    path: "/routes", title: "路由", endpoint: "/api/routes", intervalMs: INTERVAL_MS,
    failure: "读取路由失败",
    show: (items) => {
      const rows = routeRows(items);
      return {
        status: rows.length ? `${items.length} 个对端，${rows.length} 条路由` : "暂无路由。",
        table: rows.length ? stackTable("路由表", COLUMNS, rows, "routes") : null,
      };
    },
  });
}
