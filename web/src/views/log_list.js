// Instance log lines as a list; the texts come from the service and are
// inserted as text only.

import { el } from "../dom.js";

const LEVELS = { info: "信息", warn: "警告", error: "错误" };

export function renderLogs(list, entries) {
  if (!entries.length) {
    list.replaceChildren(el("li", { class: "muted" }, "暂无日志"));
    return;
  }
  list.replaceChildren(
    ...entries.map((entry) =>
      el(
        "li",
        { class: `log-line level-${LEVELS[entry.level] ? entry.level : "error"}` },
        el("span", { class: "log-time" }, entry.time ?? ""),
        el("span", { class: "log-level" }, LEVELS[entry.level] ?? String(entry.level ?? "")),
        el("span", { class: "log-message" }, entry.message ?? ""),
      ),
    ),
  );
}

export function logList(label) {
  return el("ol", { class: "log-list", "aria-label": label, "aria-live": "polite" });
}
