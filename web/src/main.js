// The application shell: takes the token out of the address before any API
// call, builds the navigation from the view table, shows one view at a time
// and answers a 401 with the token prompt, then returns to the same view.

import { el, messageOf } from "./dom.js";
import { takeTokenFromAddress, storeToken, currentToken } from "./token.js";
import { onUnauthorized, needsToken } from "./api.js";
import { parseHash, resolve } from "./router.js";
import { Scope } from "./poller.js";
import { tokenPrompt } from "./token_prompt.js";
import { currentTheme, toggleTheme } from "./theme.js";
import { VIEWS, ALIASES } from "./views/index.js";

takeTokenFromAddress();

const app = document.getElementById("app");
const banner = el("div", { class: "banner", role: "alert", hidden: true });
const main = el("main", { id: "main", tabindex: "-1" });

const navLinks = VIEWS.map((view) =>
  el("a", { href: `#${view.path}`, "data-path": view.path }, view.title),
);

const themeButton = el("button", {
  type: "button",
  class: "ghost theme-toggle",
  onclick: () => toggleTheme(),
}, "深色主题");

// The label names what a click does: switch to the other theme.
function showThemeState() {
  const dark = currentTheme() === "dark";
  themeButton.textContent = dark ? "浅色主题" : "深色主题";
  themeButton.dataset.theme = dark ? "dark" : "light";
}
document.addEventListener("qel-theme-change", showThemeState);
showThemeState();

app.replaceChildren(
  el("a", { class: "skip-link", href: "#main", onclick: (e) => { e.preventDefault(); main.focus(); } }, "跳到主要内容"),
  el(
    "header",
    { class: "topbar" },
    el(
      "div",
      { class: "brand" },
      el("img", { src: "/assets/qel-icon-CtSHy0mt.png", alt: "", width: "28", height: "28" }),
      el("span", {}, "QEL Dashboard"),
    ),
    el("nav", { "aria-label": "主导航" }, el("ul", {}, navLinks.map((a) => el("li", {}, a)))),
    themeButton,
  ),
  banner,
  main,
);

let scope = null;
let prompt = null;

function markNav(view) {
  for (const a of navLinks) {
    if (a.dataset.path === view.path) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
}

function leaveView() {
  if (scope) scope.dispose();
  scope = null;
}

function render() {
  const { path, params } = parseHash();
  const { view, redirect } = resolve(path, VIEWS, ALIASES);
  if (redirect !== null) {
    window.history.replaceState(window.history.state, "", `${window.location.pathname}${window.location.search}#${redirect}`);
  }
  markNav(view);
  if (prompt) return;
  leaveView();
  if (needsToken() && !currentToken()) {
    askToken("请输入访问令牌以管理本机服务。");
    return;
  }
  scope = new Scope();
  const container = el("div", { class: "view", "data-view": view.path });
  main.replaceChildren(container);
  try {
    view.module.mount(container, { scope, params });
  } catch (err) {
    container.replaceChildren(el("p", { class: "error-text" }, messageOf(err)));
  }
}

function askToken(message) {
  if (prompt) {
    prompt.setMessage(message);
    return;
  }
  leaveView();
  prompt = tokenPrompt({
    message,
    onSubmit: (token) => {
      storeToken(token);
      prompt = null;
      render();
      main.focus();
    },
  });
  main.replaceChildren(prompt.node);
  prompt.input.focus();
}

onUnauthorized(() => askToken("访问令牌无效或已过期，请重新输入。"));

// Last line of defence: a failure that no view caught is shown, not lost.
window.addEventListener("unhandledrejection", (event) => {
  banner.textContent = `操作失败: ${messageOf(event.reason)}`;
  banner.hidden = false;
});

window.addEventListener("hashchange", render);
render();
