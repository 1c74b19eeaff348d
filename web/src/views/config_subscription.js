// The configuration editor's subscription actions: preview a join link and
// take its configuration into the editor; for a file that follows a
// subscription, its status (revisions, identity, local overrides, with a
// button that clears them) and detach, which turns it into a plain file.

import { el, messageOf, uid } from "../dom.js";
import { api, Unauthorized } from "../api.js";

// True when the TOML text has a top-level `subscription` key.
export function hasSubscription(text) {
  return /^\s*subscription\s*=/m.test(text ?? "");
}

// A TOML basic string of `text`.
function tomlString(text) {
  return `"${text.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`;
}

function facts(rows) {
  return el("dl", { class: "facts" }, rows.map(([name, value]) => [el("dt", {}, name), el("dd", {}, value)]));
}

// `useConfig(text)` puts a previewed configuration into the editor;
// `reload(file, note)` reads a rewritten file again and says `note`.
export function createSubscriptionPanel({ useConfig, reload }) {
  let file = null; // the open file, when it follows a subscription

  // ---- preview of a join link ----
  const linkId = uid("join-link");
  const linkInput = el("input", { id: linkId, name: "subscription", autocomplete: "off", placeholder: "qel2://join/2/…" });
  const previewMessage = el("p", { class: "save-message", role: "status", "aria-live": "polite" });
  const previewResult = el("div", { class: "subscription-preview", hidden: true });
  let previewed = null;
  const previewButton = el("button", { type: "submit", "data-action": "preview" }, "预览");
  const previewForm = el(
    "form",
    { class: "card subscription", onsubmit: (e) => { e.preventDefault(); preview(); } },
    el("h2", {}, "订阅链接"),
    el("p", { class: "muted" }, "由服务端管理的配置：预览链接给出的配置，再保存为新配置。"),
    el("label", { for: linkId }, "订阅链接"),
    linkInput,
    el("div", { class: "actions" }, previewButton),
    previewMessage,
    previewResult,
  );

  // ---- status and detach of the open file ----
  const statusMessage = el("p", { class: "save-message", role: "status", "aria-live": "polite" });
  const managedSection = el(
    "section",
    { class: "card subscription-managed", hidden: true },
    el("h2", {}, "服务端管理"),
    el("p", { class: "muted" }, "此配置跟随订阅链接，由服务端下发。"),
    el("div", { class: "actions" },
      el("button", { type: "button", class: "ghost", "data-action": "subscription-status", onclick: () => showStatus() }, "订阅状态"),
      el("button", { type: "button", class: "ghost danger", "data-action": "detach", onclick: () => confirmDetach() }, "解除服务端管理")),
    statusMessage,
  );

  const statusBody = el("div", {});
  const clearButton = el("button", { type: "button", class: "ghost", "data-action": "clear-overrides", onclick: () => clearOverrides() }, "清除本地覆盖");
  const statusDialog = el(
    "dialog",
    { class: "confirm subscription-status", "aria-label": "订阅状态" },
    el("form", { method: "dialog" }, el("h2", {}, "订阅状态"), statusBody,
      el("div", { class: "actions" }, clearButton, el("button", { value: "close", class: "ghost", autofocus: true }, "关闭"))),
  );

  const detachText = el("p", {});
  const detachDialog = el(
    "dialog",
    { class: "confirm", "aria-label": "确认解除服务端管理" },
    el("form", { method: "dialog" }, el("h2", {}, "解除服务端管理"), detachText,
      el("div", { class: "actions" },
        el("button", { value: "detach", class: "danger", "data-action": "confirm-detach" }, "解除"),
        el("button", { value: "cancel", class: "ghost", autofocus: true }, "取消"))),
  );
  detachDialog.addEventListener("close", () => {
    if (detachDialog.returnValue === "detach") detach();
  });

  function say(node, text, isError = false) {
    node.textContent = text;
    node.classList.toggle("error-text", isError);
  }

  async function preview() {
    const link = linkInput.value.trim();
    previewResult.hidden = true;
    previewed = null;
    if (!link) {
      say(previewMessage, "请填写订阅链接", true);
      return;
    }
    say(previewMessage, "正在获取…");
    try {
      previewed = { link, data: await api.post("/api/subscription/preview", { subscription: link }) };
    } catch (err) {
      if (!(err instanceof Unauthorized)) say(previewMessage, `预览失败: ${messageOf(err)}`, true);
      return;
    }
    const d = previewed.data;
    say(previewMessage, "");
    previewResult.replaceChildren(
      facts([["服务器", d.server], ["组网", d.network_code], ["设备标识", d.device_id], ["设备名", d.device_name || "（无）"],
        ["虚拟 IP", d.ip], ["revision", String(d.revision)]]),
      el("pre", { class: "effective-text", tabindex: "0", "aria-label": "服务端配置" }, d.config),
      el("div", { class: "actions" },
        el("button", { type: "button", "data-action": "use-preview", onclick: () => use() }, "用作新配置")),
    );
    previewResult.hidden = false;
  }

  function use() {
    if (!previewed) return;
    const text = previewed.data.config.replace(/\n?$/, "\n");
    useConfig(`${text}subscription = ${tomlString(previewed.link)}\n`);
    say(previewMessage, "已放入编辑器：可加上本地设置，填写文件名后保存。");
  }

  async function showStatus() {
    if (!file) return;
    say(statusMessage, "正在读取…");
    let s;
    try {
      s = await api.get("/api/subscription/status", { file_name: file });
    } catch (err) {
      if (!(err instanceof Unauthorized)) say(statusMessage, `读取订阅状态失败: ${messageOf(err)}`, true);
      return;
    }
    say(statusMessage, "");
    fillStatus(s);
    if (!statusDialog.open) statusDialog.showModal();
  }

  function fillStatus(s) {
    const overrides = s.local_overrides ?? [];
    statusBody.replaceChildren(
      facts([
        ["组网", s.network_code || "（未运行）"],
        ["设备标识", s.device_id || "（未运行）"],
        ["目标 revision", String(s.target_revision)],
        ["已确认 revision", String(s.acknowledged_revision)],
        ["已应用 revision", String(s.applied_revision)],
        ["同步服务器", s.config_sync_verified ? "已验证在线" : "无已验证的在线服务器"],
        ["失败 revision", s.failed_revision === null ? "无" : String(s.failed_revision)],
        ["最近错误", s.last_error ?? "无"],
      ]),
      el("h3", {}, "本地覆盖"),
      overrides.length
        ? el("ul", { class: "overrides", "aria-label": "本地覆盖" }, overrides.map((k) => el("li", { "data-key": k }, k)))
        : el("p", { class: "muted" }, "没有本地覆盖"),
    );
    clearButton.hidden = overrides.length === 0;
  }

  async function clearOverrides() {
    if (!file) return;
    let s;
    try {
      s = await api.post("/api/subscription/overrides/clear", { file_name: file, fields: null });
    } catch (err) {
      if (err instanceof Unauthorized) return;
      statusBody.append(el("p", { class: "error-text", role: "alert" }, `清除失败: ${messageOf(err)}`));
      return;
    }
    fillStatus(s);
    await reload(file, "已清除本地覆盖");
  }

  function confirmDetach() {
    if (!file) return;
    detachText.textContent = `解除后 ${file} 成为普通配置：保留最近一次应用的配置，删除订阅链接与订阅状态。`;
    detachDialog.returnValue = "";
    detachDialog.showModal();
  }

  async function detach() {
    const target = file;
    if (!target) return;
    try {
      await api.post("/api/subscription/detach", { file_name: target });
    } catch (err) {
      if (!(err instanceof Unauthorized)) say(statusMessage, `解除失败: ${messageOf(err)}`, true);
      return;
    }
    await reload(target, `${target} 已解除服务端管理，现为普通配置`);
  }

  return {
    previewNode: previewForm,
    managedNode: managedSection,
    dialogs: [statusDialog, detachDialog],
    // The open file (null for a new one) and its stored text; the managed
    // section shows for a file that follows a subscription.
    show(name, text) {
      const managed = Boolean(name) && hasSubscription(text);
      file = managed ? name : null;
      managedSection.hidden = !managed;
      say(statusMessage, "");
    },
    dispose() {
      for (const d of [statusDialog, detachDialog]) if (d.open) d.close();
    },
  };
}
