// A plain-text editor with line numbers and one marked line (the line a
// refused save names). The text is never interpreted as markup.

import { el } from "./dom.js";

const LINE_HEIGHT = 20; // px, the same in the gutter and the text area (style.css)
const PAD_TOP = 8; // px

export function createEditor({ id, describedBy }) {
  const gutter = el("div", { class: "gutter", "aria-hidden": "true" });
  const band = el("div", { class: "line-band", hidden: true });
  const textarea = el("textarea", {
    id,
    class: "code",
    spellcheck: "false",
    autocapitalize: "off",
    autocomplete: "off",
    wrap: "off",
    "aria-describedby": describedBy,
  });
  const area = el("div", { class: "code-area" }, band, textarea);
  const node = el("div", { class: "editor" }, gutter, area);
  let marked = 0;

  function lineCount() {
    let n = 1;
    const text = textarea.value;
    for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n += 1;
    return n;
  }

  function syncGutter() {
    const n = lineCount();
    while (gutter.childElementCount < n) {
      const line = gutter.childElementCount + 1;
      gutter.append(el("div", { class: "ln", "data-line": line }, String(line)));
    }
    while (gutter.childElementCount > n) gutter.lastElementChild.remove();
    syncScroll();
  }

  function syncScroll() {
    gutter.scrollTop = textarea.scrollTop;
    if (marked) band.style.top = `${PAD_TOP + (marked - 1) * LINE_HEIGHT - textarea.scrollTop}px`;
  }

  function clearMark() {
    if (marked && gutter.children[marked - 1]) gutter.children[marked - 1].classList.remove("marked");
    marked = 0;
    band.hidden = true;
    textarea.removeAttribute("aria-invalid");
  }

  function markLine(line) {
    clearMark();
    if (!(line >= 1 && line <= gutter.childElementCount)) return;
    marked = line;
    gutter.children[line - 1].classList.add("marked");
    band.hidden = false;
    textarea.setAttribute("aria-invalid", "true");
    // Bring the line into view without moving the caret or the focus.
    const top = (line - 1) * LINE_HEIGHT;
    if (top < textarea.scrollTop || top > textarea.scrollTop + textarea.clientHeight - 2 * LINE_HEIGHT) {
      textarea.scrollTop = Math.max(0, top - LINE_HEIGHT * 2);
    }
    syncScroll();
  }

  textarea.addEventListener("input", syncGutter);
  textarea.addEventListener("scroll", syncScroll);
  syncGutter();

  return {
    node,
    textarea,
    get value() {
      return textarea.value;
    },
    set value(text) {
      textarea.value = text;
      textarea.scrollTop = 0;
      clearMark();
      syncGutter();
    },
    markLine,
    clearMark,
    get markedLine() {
      return marked;
    },
  };
}

// The position a TOML error text names as "line L, column C", or null.
export function errorPosition(message) {
  const m = /line (\d+), column (\d+)/i.exec(message);
  return m ? { line: Number(m[1]), column: Number(m[2]) } : null;
}
