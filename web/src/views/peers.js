// Peers: every node one running instance knows, every 5 s (each answer asks
// every server of the instance, so this view asks less often).

import { el } from "../dom.js";
import { api } from "../api.js";
import { mountInstanceList } from "./instance_picker.js";
import { bytesText, lossText, rateText, rttText, stackTable } from "./format.js";

const INTERVAL_MS = 5000;
const COLUMNS = ["虚拟 IP", "名称", "状态", "路由", "延迟", "丢包", "NAT", "版本", "类型", "密钥", "流量"];
const KEY_TEXT = { 0: "—", 1: "一致", 2: "均无密码", 3: "对端无密码", 4: "本端无密码", 5: "不一致" };

// Without a route of its own an online peer is still reached: its traffic
// goes through the server. The list holds the node itself too.
function routeCell(peer, ownIp) {
  const route = peer.route;
  if (peer.ip === ownIp) return el("span", { class: "muted", "data-field": "route-kind" }, "本机");
  if (!route) {
    return peer.online
      ? el("span", { "data-field": "route-kind", title: "没有直连，流量经服务器转发" }, "经服务器中继")
      : el("span", { class: "muted", "data-field": "route-kind" }, "无");
  }
  const kind = route.metric === 1 ? "直连" : `中继 ${route.metric} 跳`;
  return el("span", {}, el("span", { "data-field": "route-kind" }, kind), " ",
    el("span", { class: "muted" }, route.addr));
}

function lossCell(peer) {
  if (peer.packet_loss) {
    const p = peer.packet_loss;
    return el("span", { title: `探测 ${p.sent}，应答 ${p.received}` }, rateText(p.loss_rate));
  }
  return peer.route ? lossText(peer.route.loss_rate) : "—";
}

function natCell(nat) {
  if (!nat) return "—";
  const ips = nat.public_ips.join(", ");
  return `${nat.nat_type}${ips ? ` ${ips}` : ""}${nat.ipv6 ? ` ${nat.ipv6}` : ""}`;
}

export function peerRows(peers, ownIp) {
  return peers.map((p) => ({
    attrs: { "data-ip": p.ip },
    values: [
      p.ip,
      el("span", { "data-field": "name" }, p.name ?? "—"),
      el("span", { class: `badge ${p.online ? "status-running" : "status-stopped"}` }, p.online ? "在线" : "离线"),
      routeCell(p, ownIp),
      el("span", { "data-field": "rtt" }, p.route ? rttText(p.route.rtt) : "—"),
      el("span", { "data-field": "loss" }, lossCell(p)),
      natCell(p.nat_info),
      p.version || "—",
      p.client_type,
      KEY_TEXT[p.key_equal] ?? String(p.key_equal),
      p.traffic ? `↑${bytesText(p.traffic.tx_bytes)} ↓${bytesText(p.traffic.rx_bytes)}` : "—",
    ],
  }));
}

export function mount(root, { scope }) {
  mountInstanceList(root, scope, {
    path: "/peers", title: "对端", intervalMs: INTERVAL_MS,
    failure: "读取对端失败",
    // The instance's own address tells its own entry from the others.
    load: async (file) => {
      const peers = (await api.get("/api/peers", { file_name: file })) ?? [];
      const info = await api.get("/api/info", { file_name: file });
      return { peers, ownIp: info?.ip ?? null };
    },
    show: ({ peers, ownIp }) => {
      const online = peers.filter((p) => p.online).length;
      return {
        status: peers.length ? `${peers.length} 个节点，${online} 个在线` : "暂无节点。",
        table: peers.length ? stackTable("对端列表", COLUMNS, peerRows(peers, ownIp), "peers") : null,
      };
    },
  });
}
