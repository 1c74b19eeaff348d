// DOM building without HTML parsing: every text that comes from the service
// (names, log lines, messages) becomes a text node, never markup.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      node.addEventListener(key.slice(2), value);
    } else if (key === "class") {
      node.className = value;
    } else if (key === "value") {
      node.value = value;
    } else {
      node.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.append(child);
    else node.append(document.createTextNode(String(child)));
  }
}

let idCounter = 0;
export function uid(prefix) {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// An error box with the message and, when given, a retry button.
export function errorBox(message, retry) {
  return el(
    "div",
    { class: "error-box", role: "alert" },
    el("span", { class: "error-text" }, message),
    retry ? el("button", { type: "button", class: "ghost", onclick: retry }, "重试") : null,
  );
}

export function messageOf(err) {
  if (err && typeof err.message === "string" && err.message) return err.message;
  return String(err);
}
