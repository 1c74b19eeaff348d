// Configurations: the list with display names, an editor with line numbers,
// new, save (optional name), delete with confirmation, the position a refused
// save names marked, the effective configuration of a running instance, and
// the subscription actions (config_subscription.js).

import { el, errorBox, messageOf, uid } from "../dom.js";
import { api, Unauthorized } from "../api.js";
import { createEditor, errorPosition } from "../editor.js";
import { createSubscriptionPanel } from "./config_subscription.js";

export function mount(root, { scope, params }) {
  let configs = [];
  let current = null; // file name being edited, null for a new one

  // ---- list ----
  const filterId = uid("filter");
  const filter = el("input", { id: filterId, type: "search", autocomplete: "off", oninput: () => showList() });
  const listBox = el("ul", { class: "config-list", "aria-label": "配置文件列表" });
  const listProblem = el("div");
  const newButton = el("button", { type: "button", "data-action": "new", onclick: () => startNew() }, "新建配置");
  const listSection = el(
    "section",
    { class: "card config-index" },
    el("h1", {}, "配置"),
    el("div", { class: "actions" }, newButton),
    el("label", { for: filterId }, "筛选"),
    filter,
    listProblem,
    listBox,
  );

  // ---- editor ----
  const nameId = uid("file-name");
  const textId = uid("config-text");
  const msgId = uid("save-msg");
  const heading = el("h2", {}, "新配置");
  const nameInput = el("input", { id: nameId, name: "file_name", autocomplete: "off", placeholder: "例如 office 或 office.toml" });
  const editor = createEditor({ id: textId, describedBy: msgId });
  const message = el("p", { id: msgId, class: "save-message", role: "status", "aria-live": "polite" });
  const saveButton = el("button", { type: "submit", "data-action": "save" }, "保存");
  const deleteButton = el("button", { type: "button", class: "ghost danger", "data-action": "delete", hidden: true, onclick: () => confirmDelete() }, "删除");
  const editorSection = el(
    "form",
    { class: "card config-editor", "aria-labelledby": `${nameId}-h`, onsubmit: (e) => { e.preventDefault(); save(); } },
    el("div", { id: `${nameId}-h` }, heading),
    el("label", { for: nameId }, "文件名（可选，留空由服务生成）"),
    nameInput,
    el("label", { for: textId }, "配置内容（TOML）"),
    editor.node,
    message,
    el("div", { class: "actions" }, saveButton, deleteButton),
  );

  // ---- effective configuration ----
  const effectiveText = el("pre", { class: "effective-text", tabindex: "0", "aria-label": "生效配置" });
  const effectiveSection = el("section", { class: "card effective", hidden: true }, el("h2", {}, "生效配置"),
    el("p", { class: "muted" }, "运行中的实例实际使用的配置。"), effectiveText);

  // ---- delete confirmation ----
  const dialogText = el("p", {});
  const dialog = el(
    "dialog",
    { class: "confirm", "aria-label": "确认删除" },
    el("form", { method: "dialog" }, el("h2", {}, "删除配置"), dialogText,
      el("div", { class: "actions" },
        el("button", { value: "delete", class: "danger", "data-action": "confirm-delete" }, "删除"),
        el("button", { value: "cancel", class: "ghost", autofocus: true }, "取消"))),
  );
  dialog.addEventListener("close", () => {
    if (dialog.returnValue === "delete") remove();
    else deleteButton.focus();
  });

  // ---- subscription ----
  const subscription = createSubscriptionPanel({
    useConfig: (text) => {
      startNew();
      editor.value = text;
    },
    reload: async (file, note) => {
      await loadList();
      await open(file);
      say(note);
    },
  });

  root.append(
    el("div", { class: "config-layout" }, listSection,
      el("div", { class: "config-main" }, editorSection, subscription.managedNode, effectiveSection, subscription.previewNode)),
    dialog, ...subscription.dialogs);
  scope.onDispose(() => {
    if (dialog.open) dialog.close();
    subscription.dispose();
  });

  function say(text, isError = false) {
    message.textContent = text;
    message.classList.toggle("error-text", isError);
  }

  function rememberSelection(file) {
    const hash = file ? `#/config?file=${encodeURIComponent(file)}` : "#/config";
    window.history.replaceState(window.history.state, "", `${window.location.pathname}${window.location.search}${hash}`);
  }

  function showList() {
    const needle = filter.value.trim().toLowerCase();
    const shown = configs.filter((c) => !needle || c.file_name.toLowerCase().includes(needle) || c.config_name.toLowerCase().includes(needle));
    if (!configs.length) {
      listBox.replaceChildren(el("li", { class: "muted" }, "还没有配置"));
      return;
    }
    if (!shown.length) {
      listBox.replaceChildren(el("li", { class: "muted" }, "没有匹配的配置"));
      return;
    }
    listBox.replaceChildren(
      ...shown.map((c) =>
        el("li", { "data-file": c.file_name },
          el("button", {
            type: "button",
            class: "config-item",
            "aria-current": c.file_name === current ? "true" : undefined,
            onclick: () => open(c.file_name),
          }, el("span", { class: "config-name" }, c.config_name), el("span", { class: "config-file" }, c.file_name))),
      ),
    );
  }

  async function loadList() {
    try {
      configs = (await api.get("/api/config/list")) ?? [];
      listProblem.replaceChildren();
      showList();
      return true;
    } catch (err) {
      if (!(err instanceof Unauthorized)) {
        listProblem.replaceChildren(errorBox(`读取配置列表失败: ${messageOf(err)}`, () => loadList()));
      }
      return false;
    }
  }

  function startNew() {
    current = null;
    heading.textContent = "新配置";
    nameInput.value = "";
    editor.value = "";
    deleteButton.hidden = true;
    effectiveSection.hidden = true;
    subscription.show(null, "");
    say("");
    rememberSelection(null);
    showList();
    nameInput.focus();
  }

  async function open(file) {
    say("正在读取…");
    try {
      const text = await api.get("/api/config", { file_name: file });
      current = file;
      heading.textContent = configs.find((c) => c.file_name === file)?.config_name ?? file;
      nameInput.value = file;
      editor.value = text ?? "";
      subscription.show(file, editor.value);
      deleteButton.hidden = false;
      say("");
      rememberSelection(file);
      showList();
      loadEffective(file);
    } catch (err) {
      if (!(err instanceof Unauthorized)) say(`读取配置 ${file} 失败: ${messageOf(err)}`, true);
    }
  }

  async function loadEffective(file) {
    effectiveSection.hidden = true;
    try {
      const list = (await api.get("/api/instances")) ?? [];
      const item = list.find((i) => i.file_name === file);
      if (!item || item.status !== "running" || current !== file) return;
      const text = await api.get("/api/instance/config", { file_name: file });
      if (current !== file) return;
      effectiveText.textContent = text ?? "";
      effectiveSection.hidden = false;
    } catch (err) {
      if (err instanceof Unauthorized || current !== file) return;
      effectiveText.textContent = messageOf(err);
      effectiveSection.hidden = false;
    }
  }

  async function save() {
    editor.clearMark();
    const name = nameInput.value.trim();
    const body = name ? { file_name: name, config: editor.value } : { config: editor.value };
    const before = new Set(configs.map((c) => c.file_name));
    say("正在保存…");
    try {
      await api.post("/api/config", body);
    } catch (err) {
      if (err instanceof Unauthorized) return;
      const text = messageOf(err);
      const where = errorPosition(text);
      if (where) editor.markLine(where.line);
      say(where ? `保存失败（第 ${where.line} 行，第 ${where.column} 列）: ${text}` : `保存失败: ${text}`, true);
      return;
    }
    await loadList();
    let saved = null;
    if (name) saved = configs.find((c) => c.file_name === name || c.file_name === `${name}.toml`)?.file_name ?? null;
    else saved = configs.find((c) => !before.has(c.file_name))?.file_name ?? null;
    if (saved) {
      current = saved;
      nameInput.value = saved;
      heading.textContent = configs.find((c) => c.file_name === saved)?.config_name ?? saved;
      deleteButton.hidden = false;
      subscription.show(saved, editor.value);
      rememberSelection(saved);
      showList();
    }
    say(saved ? `已保存为 ${saved}` : "已保存");
  }

  function confirmDelete() {
    if (!current) return;
    dialogText.textContent = `确定删除配置 ${current}？此操作不能撤销。`;
    dialog.returnValue = "";
    dialog.showModal();
  }

  async function remove() {
    const file = current;
    if (!file) return;
    try {
      await api.del("/api/config", { file_name: file });
    } catch (err) {
      if (!(err instanceof Unauthorized)) say(`删除失败: ${messageOf(err)}`, true);
      deleteButton.focus();
      return;
    }
    await loadList();
    startNew();
    say(`已删除 ${file}`);
  }

  (async () => {
    const ok = await loadList();
    const wanted = params.get("file");
    if (ok && wanted) await open(wanted);
  })();
}
