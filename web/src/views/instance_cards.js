// The cards of the active instances on the dashboard (virtual IP, node
// counts, servers connected, a mark when the file changed since the start)
// and the detail panel of one of them (servers, NAT, switches, listeners,
// routes). One poller asks, every 2 s and one request after the other, the
// info of every active instance and, while the panel is open, its routes.

import { el, errorBox, messageOf } from "../dom.js";
import { api, Unauthorized } from "../api.js";
import { routeRows } from "./routes.js";
import { rttText, stackTable, yesNo } from "./format.js";

const INTERVAL_MS = 2000;

function fact(term, value, field) {
  return [el("dt", {}, term), el("dd", field ? { "data-field": field } : {}, value)];
}

function addressText(info) {
  if (!info.ip) return info.status === "starting" ? "等待分配" : "—";
  return `${info.ip}/${info.prefix_len}`;
}

// A starting instance has no server states yet: its servers are being
// connected (or its address registered), which "0/0" or "none configured"
// would misstate.
function connecting(info) {
  return info.status === "starting" && info.server_info.length === 0;
}

function serversText(info) {
  if (connecting(info)) return "连接中…";
  const connected = info.server_info.filter((s) => s.connected).length;
  return `${connected}/${info.server_info.length} 已连接`;
}

function cardBody(info) {
  const facts = [
    el("dl", { class: "facts compact" },
      fact("虚拟 IP", addressText(info), "ip"),
      fact("节点", el("span", {},
        el("span", { "data-field": "online" }, `在线 ${info.online_client_num}`), " · ",
        el("span", { "data-field": "direct" }, `直连 ${info.direct_client_num}`), " · ",
        el("span", { "data-field": "offline" }, `离线 ${info.offline_client_num}`))),
      fact("服务器", serversText(info), "servers")),
  ];
  if (info.config_changed) {
    facts.push(el("p", { class: "changed-mark", "data-field": "config-changed" }, "配置文件已修改，重启后生效"));
  }
  return facts;
}

function section(title, ...content) {
  return el("section", { class: "detail-part", "aria-label": title }, el("h3", {}, title), ...content);
}

function listOrNone(items) {
  return items.length ? el("ul", { class: "plain" }, items.map((t) => el("li", {}, t))) : el("p", { class: "muted" }, "无");
}

function detailBody(info, routes) {
  const servers = info.server_info.length
    ? stackTable("服务器", ["服务器", "状态", "延迟", "版本"], info.server_info.map((s) => ({
      attrs: { "data-server": s.server },
      values: [s.server, s.connected ? "已连接" : "未连接",
        el("span", { "data-field": "server-rtt" }, rttText(s.server_rtt)), s.server_version ?? "—"],
    })), "servers")
    : el("p", { class: "muted", "data-field": "no-servers" },
      connecting(info) ? "启动中，正在连接服务器…" : "未配置服务器");
  const nat = el("dl", { class: "facts" },
    fact("NAT 类型", info.nat_type ?? "检测中", "nat-type"),
    fact("公网 IPv4", info.public_ipv4s.length ? info.public_ipv4s.join(", ") : "—", "public-ipv4"),
    fact("公网 IPv6", info.public_ipv6 ?? "—"));
  const switches = el("dl", { class: "facts" },
    fact("MTU", info.mtu ?? "—"), fact("FEC", yesNo(info.fec)), fact("压缩", yesNo(info.compress)),
    fact("加密", yesNo(info.encrypt)), fact("重传", yesNo(info.rtx)),
    fact("IKEv2", yesNo(info.allow_ikev2)), fact("WireGuard", yesNo(info.allow_wireguard)));
  const listeners = listOrNone(info.tunnel_listen_addrs.map((a) => `${a.protocol} ${a.address}`));
  const rows = routeRows(routes ?? []);
  return [
    el("dl", { class: "facts" }, fact("设备名", info.name || "—"), fact("设备 ID", info.device_id || "—"),
      fact("网关", info.gateway ?? "—"), fact("版本", info.version)),
    section("服务器", servers),
    section("NAT", nat),
    section("开关", switches),
    section("监听地址", listeners),
    section("路由",
      el("h4", {}, "入站路由"), listOrNone(info.input),
      el("h4", {}, "出站网段"), listOrNone(info.output),
      el("h4", {}, "自动学习的路由"), listOrNone(info.automatic_input),
      el("h4", {}, "到各对端的路由"),
      rows.length ? stackTable("到各对端的路由", ["对端虚拟 IP", "地址", "协议", "跳数", "延迟", "丢包"], rows, "routes")
        : el("p", { class: "muted" }, "暂无")),
  ];
}

export function createCards(scope, { onOpen } = {}) {
  const grid = el("div", { class: "card-grid", "aria-label": "实例概览" });
  const panelBody = el("div", { class: "detail-body" });
  const panelTitle = el("h2", {});
  const panelProblem = el("div");
  const closeButton = el("button", { type: "button", class: "ghost", "data-action": "close-detail" }, "关闭详情");
  const panel = el("section", { class: "card detail-panel", hidden: true, "aria-label": "实例详情" },
    panelTitle, panelProblem, panelBody, el("div", { class: "actions" }, closeButton));
  const cards = new Map(); // file -> { card, title, body, problem, button }
  let active = [];
  let open = null; // the file whose panel is shown

  closeButton.addEventListener("click", () => {
    const back = open ? cards.get(open)?.button : null;
    closePanel();
    back?.focus();
  });

  function closePanel() {
    if (open) cards.get(open)?.button.setAttribute("aria-expanded", "false");
    open = null;
    panel.hidden = true;
    panel.removeAttribute("data-file");
  }

  function openPanel(file) {
    if (open && open !== file) cards.get(open)?.button.setAttribute("aria-expanded", "false");
    open = file;
    cards.get(file)?.button.setAttribute("aria-expanded", "true");
    panel.dataset.file = file;
    panelTitle.textContent = `${cards.get(file)?.name ?? file} 详情`;
    panelBody.replaceChildren(el("p", { class: "muted" }, "读取中…"));
    panel.hidden = false;
    onOpen?.(panel);
    poller.refresh();
  }

  function cardFor(item) {
    let entry = cards.get(item.file_name);
    if (!entry) {
      const title = el("h2", {});
      const badge = el("span", { class: "badge" });
      const body = el("div", { class: "card-body" }, el("p", { class: "muted" }, "读取中…"));
      const problem = el("div");
      const button = el("button", { type: "button", class: "ghost", "data-action": "detail",
        "aria-expanded": "false" }, "详情");
      button.addEventListener("click", () => (open === item.file_name ? closePanel() : openPanel(item.file_name)));
      const card = el("article", { class: "card instance-card", "data-file": item.file_name },
        el("div", { class: "card-head" }, title, badge), body, problem, el("div", { class: "actions" }, button));
      entry = { card, title, badge, body, problem, button, name: null };
      cards.set(item.file_name, entry);
    }
    if (entry.name !== item.config_name) {
      entry.name = item.config_name;
      entry.title.textContent = item.config_name;
      entry.button.setAttribute("aria-label", `${item.config_name} 详情`);
    }
    entry.badge.className = `badge status-${item.status}`;
    entry.badge.textContent = item.status === "running" ? "运行中" : "启动中";
    return entry;
  }

  // The dashboard's instance list changed: cards for the active ones.
  function update(list) {
    active = list.filter((i) => i.status !== "stopped");
    const keep = new Set(active.map((i) => i.file_name));
    for (const [file, entry] of cards) {
      if (keep.has(file)) continue;
      entry.card.remove();
      cards.delete(file);
      if (open === file) closePanel();
    }
    active.forEach((item, i) => {
      const { card } = cardFor(item);
      if (grid.children[i] !== card) grid.insertBefore(card, grid.children[i] ?? null);
    });
    grid.hidden = active.length === 0;
    if (active.length && !poller.running) poller.start();
  }

  const poller = scope.poller(async () => {
    for (const item of [...active]) {
      // The view may have been left between two answers.
      if (!scope.alive) return false;
      const entry = cards.get(item.file_name);
      if (!entry) continue;
      let info;
      try {
        info = await api.get("/api/info", { file_name: item.file_name });
      } catch (err) {
        if (err instanceof Unauthorized) throw err;
        entry.problem.replaceChildren(errorBox(`读取实例信息失败: ${messageOf(err)}`));
        continue;
      }
      entry.problem.replaceChildren();
      entry.body.replaceChildren(...cardBody(info));
      entry.card.dataset.status = info.status;
      if (open !== item.file_name || !scope.alive) continue;
      let routes = [];
      try {
        routes = info.status === "running" ? await api.get("/api/routes", { file_name: item.file_name }) : [];
        panelProblem.replaceChildren();
      } catch (err) {
        if (err instanceof Unauthorized) throw err;
        panelProblem.replaceChildren(errorBox(`读取路由失败: ${messageOf(err)}`));
      }
      if (open === item.file_name) panelBody.replaceChildren(...detailBody(info, routes));
    }
    return active.length > 0;
  }, INTERVAL_MS, { onError: (err) => !(err instanceof Unauthorized) });

  grid.hidden = true;
  return { grid, panel, update };
}
