// QEL dashboard: keeps the access token, asks the service for its version and
// runtime kind, and lists the instances once the instance routes exist.
const TOKEN_KEY = "qel-web-access-token";
const THEME_KEY = "qel-theme";

function takeTokenFromAddress() {
  const url = new URL(window.location.href);
  const token = url.searchParams.get("token");
  if (token) {
    localStorage.setItem(TOKEN_KEY, token);
    url.searchParams.delete("token");
    window.history.replaceState(null, "", url.pathname + url.search + url.hash);
  }
}

class Unauthorized extends Error {}

async function api(method, path, body) {
  if (window.__QEL_API_REQUEST__) return window.__QEL_API_REQUEST__(method, path, body);
  const headers = { Authorization: "Bearer " + (localStorage.getItem(TOKEN_KEY) || "") };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status === 401) {
    localStorage.removeItem(TOKEN_KEY);
    throw new Unauthorized();
  }
  const envelope = await res.json();
  if (envelope.code !== 0) throw new Error(envelope.msg);
  return envelope.data;
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function toggleTheme() {
  const dark = document.documentElement.classList.toggle("dark");
  localStorage.setItem(THEME_KEY, dark ? "dark" : "light");
}

function renderTokenForm(app, message) {
  const input = el("input", { type: "password", placeholder: "访问令牌", id: "token" });
  const form = el(
    "form",
    {
      class: "card",
      onsubmit: (e) => {
        e.preventDefault();
        localStorage.setItem(TOKEN_KEY, input.value.trim());
        main();
      },
    },
    el("h2", {}, "需要访问令牌"),
    el("p", { class: "muted" }, message || "请输入启动日志中显示的访问令牌。"),
    input,
    el("button", { type: "submit" }, "确定"),
  );
  app.replaceChildren(form);
}

async function renderDashboard(app) {
  const [version, runtime] = await Promise.all([api("GET", "/api/version"), api("GET", "/api/runtime")]);
  const header = el(
    "header",
    {},
    el("img", { src: "/assets/qel-icon-CtSHy0mt.png", alt: "", width: "32", height: "32" }),
    el("h1", {}, "QEL Dashboard"),
    el("button", { class: "ghost", onclick: toggleTheme }, "主题"),
  );
  const info = el(
    "section",
    { class: "card" },
    el("h2", {}, "服务"),
    el("p", {}, "版本: ", el("code", {}, version)),
    el("p", {}, "运行方式: ", el("code", {}, runtime)),
  );
  const list = el("section", { class: "card" }, el("h2", {}, "网络实例"));
  try {
    const instances = await api("GET", "/api/instances");
    if (!instances.length) list.append(el("p", { class: "muted" }, "暂无实例"));
    for (const i of instances)
      list.append(el("p", {}, el("code", {}, i.file_name), " ", i.config_name || "", " · ", i.status));
  } catch (e) {
    if (e instanceof Unauthorized) throw e;
    list.append(el("p", { class: "muted" }, "实例列表暂不可用"));
  }
  app.replaceChildren(header, info, list);
}

async function main() {
  const app = document.getElementById("app");
  try {
    await renderDashboard(app);
  } catch (e) {
    if (e instanceof Unauthorized) renderTokenForm(app, "访问令牌无效或已过期");
    else app.replaceChildren(el("p", { class: "error" }, String(e.message || e)));
  }
}

takeTokenFromAddress();
main();
