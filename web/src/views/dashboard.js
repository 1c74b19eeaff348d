// Dashboard: the instances with their display names and status, start from a
// configuration, stop, restart, remove, the start follow-up and log panels.

import { el, errorBox, messageOf, uid } from "../dom.js";
import { api, Unauthorized } from "../api.js";
import { renderLogs, logList } from "./log_list.js";
import { createCards } from "./instance_cards.js";

const STATUS_TEXT = { stopped: "已停止", starting: "启动中", running: "运行中" };
const LIST_INTERVAL_MS = 3000;
const FOLLOW_INTERVAL_MS = 1000;
const LOG_INTERVAL_MS = 1000;
const IGNORE_STOPPED_MS = 3000;

export function mount(root, { scope }) {
  const rows = new Map(); // file name -> { row, nameCell, statusCell, actionsCell, status }
  const busy = new Set();
  let instances = [];

  const notice = el("p", { class: "notice", role: "status", "aria-live": "polite" });
  const listError = el("div");
  const tbody = el("tbody");
  const table = el(
    "table",
    { class: "stack instances", "aria-label": "网络实例" },
    el(
      "thead",
      {},
      el("tr", {}, el("th", { scope: "col" }, "名称"), el("th", { scope: "col" }, "配置文件"),
        el("th", { scope: "col" }, "状态"), el("th", { scope: "col" }, "操作")),
    ),
    tbody,
  );
  const empty = el("p", { class: "muted empty" }, "暂无网络实例。选择一个配置并启动。");

  const selectId = uid("start-config");
  const select = el("select", { id: selectId, name: "config" });
  const startForm = el(
    "form",
    { class: "start-form", onsubmit: (event) => { event.preventDefault(); startSelected(); } },
    el("label", { for: selectId }, "配置文件"),
    select,
    el("button", { type: "submit", "data-action": "start-selected" }, "启动"),
    el("button", { type: "button", class: "ghost", onclick: () => refreshAll() }, "刷新"),
  );

  const followSection = el("section", { class: "card follow", hidden: true, "aria-label": "启动进度" });
  const logSection = el("section", { class: "card logs", hidden: true, "aria-label": "实例日志" });

  // On a narrow screen a panel opens below the list, out of sight: it is
  // brought into view (a wide screen shows it beside what was clicked).
  function revealOnNarrowScreen(section) {
    if (window.matchMedia("(max-width: 700px)").matches) {
      section.scrollIntoView({ block: "start" });
    }
  }

  const cards = createCards(scope, { onOpen: revealOnNarrowScreen });

  root.append(
    el("section", { class: "card" }, el("h1", {}, "网络实例"), startForm, notice, listError, empty, table),
    // Below the panels a start or the log opens, which new cards must not push away.
    followSection,
    logSection,
    cards.grid,
    cards.panel,
  );

  function say(text, isError = false) {
    notice.textContent = text;
    notice.classList.toggle("error-text", isError);
  }

  // ---- configurations offered for a start ----
  async function loadConfigs() {
    try {
      const list = (await api.get("/api/config/list")) ?? [];
      const previous = select.value;
      select.replaceChildren(
        ...(list.length
          ? list.map((c) => el("option", { value: c.file_name }, c.config_name === c.file_name ? c.file_name : `${c.config_name}（${c.file_name}）`))
          : [el("option", { value: "" }, "没有配置，请先在“配置”中新建")]),
      );
      if (list.some((c) => c.file_name === previous)) select.value = previous;
    } catch (err) {
      if (err instanceof Unauthorized) return;
      select.replaceChildren(el("option", { value: "" }, "配置列表不可用"));
      say(`读取配置列表失败: ${messageOf(err)}`, true);
    }
  }

  // ---- the instance list ----
  function actionsFor(status) {
    if (status === "running") return [["stop", "停止"], ["restart", "重启"], ["logs", "日志"]];
    if (status === "starting") return [["stop", "停止"], ["logs", "日志"]];
    return [["start", "启动"], ["remove", "移除"], ["logs", "日志"]];
  }

  function buildActions(item, cell) {
    const focusedAction = cell.contains(document.activeElement) ? document.activeElement.dataset.action : null;
    const buttons = actionsFor(item.status).map(([action, text]) =>
      el("button", {
        type: "button",
        class: action === "remove" || action === "stop" ? "ghost danger" : action === "logs" ? "ghost" : "",
        "data-action": action,
        "aria-label": `${text} ${item.config_name}`,
        onclick: () => act(action, item.file_name),
      }, text),
    );
    cell.replaceChildren(el("div", { class: "row-actions" }, buttons));
    if (focusedAction) {
      const again = buttons.find((b) => b.dataset.action === focusedAction) ?? buttons[0];
      again.focus();
    }
  }

  function showInstances(list) {
    instances = list;
    cards.update(list);
    empty.hidden = list.length > 0;
    table.hidden = list.length === 0;
    const seen = new Set();
    for (const item of list) {
      seen.add(item.file_name);
      let entry = rows.get(item.file_name);
      if (!entry) {
        const nameCell = el("td", { "data-label": "名称", class: "name" });
        const fileCell = el("td", { "data-label": "配置文件", class: "file" },
          el("a", { href: `#/config?file=${encodeURIComponent(item.file_name)}` }, item.file_name));
        const statusCell = el("td", { "data-label": "状态", class: "status" });
        const actionsCell = el("td", { "data-label": "操作", class: "actions" });
        const row = el("tr", { "data-file": item.file_name }, nameCell, fileCell, statusCell, actionsCell);
        entry = { row, nameCell, statusCell, actionsCell, status: null, name: null };
        rows.set(item.file_name, entry);
      }
      if (entry.name !== item.config_name) {
        entry.nameCell.textContent = item.config_name;
        entry.name = item.config_name;
        entry.status = null; // labels of the buttons carry the name
      }
      if (entry.status !== item.status) {
        entry.status = item.status;
        entry.row.dataset.status = item.status;
        entry.statusCell.replaceChildren(
          el("span", { class: `badge status-${item.status}` }, STATUS_TEXT[item.status] ?? item.status),
        );
        buildActions(item, entry.actionsCell);
      }
    }
    for (const [file, entry] of rows) {
      if (!seen.has(file)) {
        if (entry.row.contains(document.activeElement)) select.focus();
        entry.row.remove();
        rows.delete(file);
      }
    }
    const wanted = list.map((item) => rows.get(item.file_name).row);
    const current = Array.from(tbody.children);
    if (wanted.length !== current.length || wanted.some((row, i) => row !== current[i])) {
      for (const row of wanted) if (!row.isConnected || row.parentNode !== tbody) tbody.append(row);
      // Reorder only rows out of place, so that a focused row is rarely moved.
      wanted.forEach((row, i) => {
        if (tbody.children[i] !== row) tbody.insertBefore(row, tbody.children[i] ?? null);
      });
    }
  }

  async function loadInstances() {
    const list = (await api.get("/api/instances")) ?? [];
    listError.replaceChildren();
    showInstances(list);
  }

  const listPoller = scope.poller(loadInstances, LIST_INTERVAL_MS, {
    onError: (err) => {
      if (err instanceof Unauthorized) return false;
      listError.replaceChildren(errorBox(`读取实例列表失败: ${messageOf(err)}`, () => refreshAll()));
      return true;
    },
  });

  function refreshAll() {
    listPoller.refresh();
    loadConfigs();
  }

  function nameOf(file) {
    return instances.find((i) => i.file_name === file)?.config_name ?? file;
  }

  // ---- actions ----
  async function act(action, file) {
    if (action === "logs") {
      openLogs(file);
      return;
    }
    if (busy.has(file)) return;
    busy.add(file);
    try {
      if (action === "start") {
        await api.post("/api/start", { file_name: file });
        follow(file, "启动");
      } else if (action === "restart") {
        await api.post("/api/restart", { file_name: file });
        follow(file, "重启");
      } else if (action === "stop") {
        if (following && following.file === file) following.end("cancelled");
        say(`正在停止 ${nameOf(file)}…`);
        await api.post("/api/stop", { file_name: file });
        say(`已停止 ${nameOf(file)}`);
      } else if (action === "remove") {
        await api.del("/api/instance", { file_name: file });
        say(`已移除实例 ${nameOf(file)}`);
        if (logging && logging.file === file) logging.close();
      }
    } catch (err) {
      if (!(err instanceof Unauthorized)) say(messageOf(err), true);
    } finally {
      busy.delete(file);
      if (scope.alive) refreshAll();
    }
  }

  function startSelected() {
    const file = select.value;
    if (!file) {
      say("请先选择一个配置", true);
      return;
    }
    act("start", file);
  }

  // ---- following a start: status and log each second ----
  let following = null;

  function follow(file, verb) {
    if (following) following.end("replaced");
    const startedAt = Date.now();
    const name = nameOf(file);
    const heading = el("h2", {}, `正在${verb} ${name}`);
    const state = el("p", { class: "follow-state", role: "status" }, "等待状态…");
    // Why a start failed: the last error line of its log, shown by the heading.
    const reason = el("p", { class: "follow-reason error-text", hidden: true });
    let lastEntries = [];
    const lines = logList(`${name} 的启动日志`);
    const problem = el("div");
    const cancel = el("button", { type: "button", class: "ghost danger", "data-action": "cancel-start" }, `取消${verb}`);
    const controls = el("div", { class: "actions" }, cancel);
    followSection.replaceChildren(heading, reason, state, problem, lines, controls);
    followSection.hidden = false;
    revealOnNarrowScreen(followSection);
    followSection.dataset.file = file;
    followSection.dataset.result = "pending";

    const me = {
      file,
      end(result) {
        poller.stop();
        if (following === me) following = null;
        followSection.dataset.result = result;
        const hadFocus = controls.contains(document.activeElement);
        const close = el("button", { type: "button", class: "ghost", "data-action": "close-follow",
          onclick: () => { followSection.hidden = true; select.focus(); } }, "关闭");
        controls.replaceChildren(close);
        if (result === "running") {
          heading.textContent = `${name} 已运行`;
          state.textContent = "状态: 运行中";
        } else if (result === "stopped") {
          heading.textContent = `${name} ${verb}失败`;
          state.textContent = "状态: 已停止";
          const lastError = [...lastEntries].reverse().find((e) => e.level === "error");
          if (lastError) {
            reason.textContent = lastError.message;
            reason.hidden = false;
          }
        } else if (result === "cancelled") {
          heading.textContent = `已取消${verb} ${name}`;
        }
        if (hadFocus) close.focus();
        if (scope.alive) refreshAll();
      },
    };
    following = me;

    cancel.addEventListener("click", async () => {
      me.end("cancelled");
      try {
        await api.post("/api/stop", { file_name: file });
        state.textContent = "已停止";
      } catch (err) {
        if (!(err instanceof Unauthorized)) state.textContent = messageOf(err);
      }
      if (scope.alive) refreshAll();
    });

    const poller = scope.poller(async () => {
      const status = (await api.get("/api/start/status", { file_name: file }))?.status;
      const entries = (await api.get("/api/instance/logs", { file_name: file })) ?? [];
      problem.replaceChildren();
      renderLogs(lines, entries);
      lastEntries = entries;
      state.textContent = `状态: ${STATUS_TEXT[status] ?? status}`;
      if (status === "running") {
        me.end("running");
        return false;
      }
      if (status === "stopped" && Date.now() - startedAt >= IGNORE_STOPPED_MS && entries.length > 0) {
        me.end("stopped");
        return false;
      }
      return true;
    }, FOLLOW_INTERVAL_MS, {
      onError: (err) => {
        if (err instanceof Unauthorized) return false;
        problem.replaceChildren(errorBox(`读取启动状态失败: ${messageOf(err)}（稍后自动重试）`));
        return true;
      },
    });
    poller.start();
  }

  // ---- the log panel of one instance, polled each second while open ----
  let logging = null;

  function openLogs(file) {
    if (logging) logging.close();
    const name = nameOf(file);
    const lines = logList(`${name} 的日志`);
    const problem = el("div");
    const close = el("button", { type: "button", class: "ghost", "data-action": "close-logs" }, "关闭日志");
    logSection.replaceChildren(el("h2", {}, `${name} 的日志`), problem, lines, el("div", { class: "actions" }, close));
    logSection.hidden = false;
    logSection.dataset.file = file;
    revealOnNarrowScreen(logSection);

    const poller = scope.poller(async () => {
      const entries = (await api.get("/api/instance/logs", { file_name: file })) ?? [];
      problem.replaceChildren();
      renderLogs(lines, entries);
      const status = instances.find((i) => i.file_name === file)?.status;
      return status === "running" || status === "starting";
    }, LOG_INTERVAL_MS, {
      onError: (err) => {
        if (err instanceof Unauthorized) return false;
        problem.replaceChildren(errorBox(`读取日志失败: ${messageOf(err)}`, () => poller.refresh()));
        return true;
      },
    });
    const me = {
      file,
      close() {
        poller.stop();
        logSection.hidden = true;
        if (logging === me) logging = null;
      },
    };
    close.addEventListener("click", () => {
      me.close();
      const row = rows.get(file);
      const back = row?.row.querySelector('[data-action="logs"]');
      (back ?? select).focus();
    });
    logging = me;
    poller.start();
    close.focus();
  }

  listPoller.start();
  loadConfigs();
}
