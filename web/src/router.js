// Hash routing: "#/path?key=value". The server only ever sees "/".

export function parseHash(hash = window.location.hash) {
  let raw = hash.startsWith("#") ? hash.slice(1) : hash;
  if (!raw.startsWith("/")) raw = `/${raw}`;
  const q = raw.indexOf("?");
  const path = q < 0 ? raw : raw.slice(0, q);
  const params = new URLSearchParams(q < 0 ? "" : raw.slice(q + 1));
  let clean = path.replace(/\/+$/, "");
  if (clean === "") clean = "/";
  return { path: clean, params };
}

export function hashFor(path, params) {
  const query = params ? new URLSearchParams(params).toString() : "";
  return `#${path}${query ? `?${query}` : ""}`;
}

export function navigate(path, params) {
  const target = hashFor(path, params);
  if (window.location.hash === target) window.dispatchEvent(new HashChangeEvent("hashchange"));
  else window.location.hash = target;
}

// Resolves a path against the view table and the alias table: the view to
// show and, when the address is not the view's own, the address to show.
export function resolve(path, views, aliases) {
  const direct = views.find((v) => v.path === path);
  if (direct) return { view: direct, redirect: null };
  const target = aliases[path] ?? "/";
  return { view: views.find((v) => v.path === target) ?? views[0], redirect: target };
}
