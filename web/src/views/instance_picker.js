// The instance selector of the peers and routes views: the running
// instances, the chosen one kept in the address ("#/peers?file=a.toml") so a
// reload or a shared link shows the same instance.

import { el, uid } from "../dom.js";
import { api } from "../api.js";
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
