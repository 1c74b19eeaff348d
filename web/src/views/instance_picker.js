// The instance selector of the peers and routes views: the running
// instances, the chosen one kept in the address ("#/peers?file=a.toml") so a
// reload or a shared link shows the same instance.

import { el, errorBox, messageOf, uid } from "../dom.js";
import { api, Unauthorized } from "../api.js";
import { hashFor, parseHash } from "../router.js";

export function instancePicker(path, onChange) {
  const id = uid("instance");
  const select = el("select", { id, name: "instance", "data-role": "instance-select" });
  const form = el("div", { class: "picker" }, el("label", { for: id }, "网络实例"), select);
  let current = parseHash().params.get("file") ?? "";

  select.addEventListener("change", () => {
    current = select.value;
    // The address follows without a new view (replaceState fires no hashchange).
    window.history.replaceState(null, "", hashFor(path, current ? { file: current } : null));
    onChange(current);
  });

  // Fills the list; returns the chosen file (the first running one when
  // nothing valid is chosen), or "" without a running instance.
  async function load() {
    const list = ((await api.get("/api/instances")) ?? []).filter((i) => i.status === "running");
    const names = list.map((i) => i.file_name);
    const shown = Array.from(select.options).map((o) => o.value);
    if (names.length !== shown.length || names.some((n, i) => n !== shown[i])) {
      select.replaceChildren(
        ...(list.length
          ? list.map((i) => el("option", { value: i.file_name },
            i.config_name === i.file_name ? i.file_name : `${i.config_name}（${i.file_name}）`))
          : [el("option", { value: "" }, "没有运行中的实例")]),
      );
    }
    if (!names.includes(current)) current = names[0] ?? "";
    select.value = current;
    select.disabled = names.length === 0;
    return current;
  }

  return { element: form, load, get value() { return current; } };
}

// A polled list of one running instance: the picker, a status line, the
// list, and an error box while reading fails (polling goes on). `show`
// turns the answer into { status, table } (table null when there is none);
// `load(file)`, when given, reads the answer instead of `endpoint`.
export function mountInstanceList(root, scope, { path, title, endpoint, load, intervalMs, failure, show }) {
  const status = el("p", { class: "notice", role: "status", "aria-live": "polite" });
  const problem = el("div");
  const body = el("div", { class: "view-body" });
  const picker = instancePicker(path, () => poller.refresh());
  root.append(el("section", { class: "card", "aria-label": title },
    el("h1", {}, title), picker.element, status, problem, body));

  const poller = scope.poller(async () => {
    const file = await picker.load();
    problem.replaceChildren();
    if (!file) {
      status.textContent = "没有运行中的网络实例。";
      body.replaceChildren();
      return true;
    }
    const items = load ? await load(file) : (await api.get(endpoint, { file_name: file })) ?? [];
    if (file !== picker.value) return true; // another instance was chosen meanwhile
    const shown = show(items);
    status.textContent = shown.status;
    body.replaceChildren(...(shown.table ? [shown.table] : []));
    return true;
  }, intervalMs, {
    onError: (err) => {
      if (err instanceof Unauthorized) return false;
      problem.replaceChildren(errorBox(`${failure}: ${messageOf(err)}（稍后自动重试）`));
      return true;
    },
  });
  poller.start();
}
