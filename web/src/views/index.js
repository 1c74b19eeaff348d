// The views of the page: one row each. The navigation is built from this
// table; a new view is a new row and a new module.

import * as dashboard from "./dashboard.js";
import * as config from "./config.js";
import * as peers from "./peers.js";
import * as routes from "./routes.js";
import * as settings from "./settings.js";
import * as about from "./about.js";

export const VIEWS = [
  { path: "/", title: "仪表盘", module: dashboard },
  { path: "/config", title: "配置", module: config },
  { path: "/peers", title: "对端", module: peers },
  { path: "/routes", title: "路由", module: routes },
  { path: "/settings", title: "设置", module: settings },
  { path: "/about", title: "关于", module: about },
];

// Old addresses and where they lead.
export const ALIASES = {
  "/instances": "/",
  "/general": "/",
  "/web-access": "/settings",
};
