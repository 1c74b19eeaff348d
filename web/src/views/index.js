// The views of the page: one row each. The navigation is built from this
// table; a new view is a new row and a new module.

import * as dashboard from "./dashboard.js";
import * as config from "./config.js";
import * as settings from "./settings.js";
import * as about from "./about.js";

export const VIEWS = [
  { path: "/", title: "仪表盘", module: dashboard },
  { path: "/config", title: "配置", module: config },
  { path: "/settings", title: "设置", module: settings },
  { path: "/about", title: "关于", module: about },
];

// Old or not yet available addresses and where they lead. Peers and routes
// lead to the dashboard until their views exist.
export const ALIASES = {
  "/instances": "/",
  "/general": "/",
  "/peers": "/",
  "/routes": "/",
  "/web-access": "/settings",
};
