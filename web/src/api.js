// The one way the page talks to the service: the envelope {code, msg, data},
// the bearer token, the 401 road, and the desktop host's request function.

import { currentToken, forgetToken } from "./token.js";

export class ApiError extends Error {
  constructor(message, { status = 0, code = null } = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

export class Unauthorized extends ApiError {
  constructor(message) {
    super(message || "访问令牌无效或已过期", { status: 401 });
    this.name = "Unauthorized";
  }
}

let unauthorizedHandler = () => {};

// The page's answer to a 401: set once by the application shell.
export function onUnauthorized(handler) {
  unauthorizedHandler = handler;
}

export function hostRequest() {
  const fn = window.__QEL_API_REQUEST__;
  return typeof fn === "function" ? fn : null;
}

export function needsToken() {
  return hostRequest() === null;
}

function withQuery(path, query) {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) params.set(key, value);
  return `${path}?${params.toString()}`;
}

function unwrap(envelope) {
  if (!envelope || typeof envelope !== "object" || !("code" in envelope)) {
    throw new ApiError("服务返回了无法识别的应答");
  }
  if (envelope.code !== 0) {
    throw new ApiError(String(envelope.msg ?? "未知错误"), { code: envelope.code });
  }
  return envelope.data ?? null;
}

async function viaHost(fn, method, path, body) {
  let answer;
  try {
    answer = await fn(method, path, body);
  } catch (err) {
    throw new ApiError(`桌面应用请求失败: ${err && err.message ? err.message : String(err)}`);
  }
  if (typeof answer === "string") {
    try {
      answer = JSON.parse(answer);
    } catch {
      throw new ApiError("服务返回了无法识别的应答");
    }
  }
  return unwrap(answer);
}

async function viaHttp(method, path, body) {
  const headers = { Authorization: `Bearer ${currentToken()}` };
  const init = { method, headers, cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError("无法连接到服务，请确认服务正在运行");
  }
  if (res.status === 401) {
    forgetToken();
    const err = new Unauthorized();
    unauthorizedHandler(err);
    throw err;
  }
  let text;
  try {
    text = await res.text();
  } catch {
    throw new ApiError("读取服务应答失败", { status: res.status });
  }
  let envelope;
  try {
    envelope = JSON.parse(text);
  } catch {
    envelope = undefined;
  }
  if (!res.ok || envelope === undefined) {
    const detail = text.trim().split("\n")[0].slice(0, 200);
    throw new ApiError(`服务返回 HTTP ${res.status}${detail ? `: ${detail}` : ""}`, { status: res.status });
  }
  return unwrap(envelope);
}

// Sends one API call; resolves to `data`, rejects with ApiError (Unauthorized
// for a 401, after the token has been forgotten).
export function request(method, path, { query, body } = {}) {
  const target = withQuery(path, query);
  const fn = hostRequest();
  if (fn) return viaHost(fn, method, target, body);
  return viaHttp(method, target, body);
}

export const api = {
  get: (path, query) => request("GET", path, { query }),
  post: (path, body) => request("POST", path, { body }),
  del: (path, query) => request("DELETE", path, { query }),
};
