// Peers: every node one running instance knows, every 5 s (each answer asks
// every server of the instance, so this view asks less often).

import { el, errorBox, messageOf } from "../dom.js";
import { api, Unauthorized } from "../api.js";
import { instancePicker } from "./instance_picker.js";
import { bytesText, lossText, rateText, rttText, stackTable } from "./format.js";

const INTERVAL_MS = 5000;
const COLUMNS = ["虚拟 IP", "名称", "状态", "路由", "延迟", "丢包", "NAT", "版本", "类型", "密钥", "流量"];
const KEY_TEXT = { 0: "—", 1: "一致", 2: "均无密码", 3: "对端无密码", 4: "本端无密码", 5: "不一致" };

function routeCell(route) {
  if (!route) return el("span", { class: "muted" }, "无");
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

export function peerRows(peers) {
  return peers.map((p) => ({
    attrs: { "data-ip": p.ip },
    values: [
      p.ip,
      el("span", { "data-field": "name" }, p.name ?? "—"),
      el("span", { class: `badge ${p.online ? "status-running" : "status-stopped"}` }, p.online ? "在线" : "离线"),
      routeCell(p.route),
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
  const status = el("p", { class: "notice", role: "status", "aria-live": "polite" });
  const problem = el("div");
  const body = el("div", { class: "view-body" });
  const picker = instancePicker("/peers", () => poller.refresh());
  root.append(el("section", { class: "card", "aria-label": "对端" },
    el("h1", {}, "对端"), picker.element, status, problem, body));

  const poller = scope.poller(async () => {
    const file = await picker.load();
    problem.replaceChildren();
    if (!file) {
      status.textContent = "没有运行中的网络实例。";
      body.replaceChildren();
      return true;
    }
    const peers = (await api.get("/api/peers", { file_name: file })) ?? [];
    if (file !== picker.value) return true;
    const online = peers.filter((p) => p.online).length;
    status.textContent = peers.length ? `${peers.length} 个节点，${online} 个在线` : "暂无节点。";
    body.replaceChildren(...(peers.length ? [stackTable("对端列表", COLUMNS, peerRows(peers), "peers")] : []));
    return true;
  }, INTERVAL_MS, {
    onError: (err) => {
      if (err instanceof Unauthorized) return false;
      problem.replaceChildren(errorBox(`读取对端失败: ${messageOf(err)}（稍后自动重试）`));
      return true;
    },
  });
  poller.start();
}
