// Settings: the access token and the theme.

import { el, messageOf, uid } from "../dom.js";
import { api, needsToken, Unauthorized } from "../api.js";
import { currentToken, forgetToken, storeToken } from "../token.js";
import { currentTheme, setTheme } from "../theme.js";

export function mount(root, { scope }) {
  root.append(el("h1", { class: "page-title" }, "设置"), tokenCard(), themeCard(scope));
}

function tokenCard() {
  if (!needsToken()) {
    return el("section", { class: "card" }, el("h2", {}, "访问令牌"),
      el("p", {}, "页面运行在桌面应用中，请求由桌面应用转交服务，无需访问令牌。"));
  }
  const inputId = uid("new-token");
  const state = el("p", { class: "token-state" });
  const result = el("p", { role: "status", "aria-live": "polite" });
  const input = el("input", { id: inputId, type: "password", autocomplete: "off", name: "token" });
  const showState = () => {
    state.textContent = currentToken() ? "已保存访问令牌。" : "尚未保存访问令牌。";
  };
  showState();
  const form = el(
    "form",
    {
      class: "card",
      onsubmit: async (event) => {
        event.preventDefault();
        const token = input.value.trim();
        if (!token) {
          input.focus();
          return;
        }
        storeToken(token);
        input.value = "";
        showState();
        result.textContent = "正在验证…";
        try {
          await api.get("/api/version");
          result.textContent = "访问令牌有效，已保存。";
        } catch (err) {
          if (!(err instanceof Unauthorized)) result.textContent = `验证失败: ${messageOf(err)}`;
        }
      },
    },
    el("h2", {}, "访问令牌"),
    state,
    el("label", { for: inputId }, "新的访问令牌"),
    input,
    el("div", { class: "actions" },
      el("button", { type: "submit" }, "保存令牌"),
      el("button", { type: "button", class: "ghost danger", onclick: () => {
        forgetToken();
        showState();
        result.textContent = "已清除访问令牌，下次访问时需要重新输入。";
      } }, "清除令牌")),
    result,
  );
  return form;
}

function themeCard(scope) {
  const name = uid("theme");
  const options = [["light", "浅色"], ["dark", "深色"]].map(([value, text]) => {
    const id = `${name}-${value}`;
    const input = el("input", { type: "radio", name, id, value, onchange: () => setTheme(value) });
    return { value, input, node: el("div", { class: "radio" }, input, el("label", { for: id }, text)) };
  });
  const sync = () => {
    const theme = currentTheme();
    for (const o of options) o.input.checked = o.value === theme;
  };
  sync();
  document.addEventListener("qel-theme-change", sync);
  scope.onDispose(() => document.removeEventListener("qel-theme-change", sync));
  return el("section", { class: "card" },
    el("fieldset", {}, el("legend", {}, "主题"), options.map((o) => o.node)),
    el("p", { class: "muted" }, "主题保存在本浏览器中，页面加载时即生效。"));
}
