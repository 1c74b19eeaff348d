// Texts of the values the live views show.

import { el } from "../dom.js";

const UNMEASURED_RTT = 9999;

export function rttText(ms) {
  if (ms === null || ms === undefined || ms === UNMEASURED_RTT) return "未测量";
  return `${ms} ms`;
}

// A route's loss, in 1/10000.
export function lossText(units) {
  return `${(units / 100).toFixed(2)}%`;
}

// A probe loss rate (a fraction; below zero when more answers than probes came).
export function rateText(rate) {
  return `${(Math.max(0, rate) * 100).toFixed(1)}%`;
}

export function bytesText(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function yesNo(value) {
  if (value === null || value === undefined) return "—";
  return value ? "开启" : "关闭";
}

// A table whose rows become labelled blocks on a narrow screen.
export function stackTable(label, columns, rows, className = "") {
  return el(
    "table",
    { class: `stack data ${className}`.trim(), "aria-label": label },
    el("thead", {}, el("tr", {}, columns.map((c) => el("th", { scope: "col" }, c)))),
    el("tbody", {}, rows.map((cells) =>
      el("tr", cells.attrs ?? {}, cells.values.map((v, i) => el("td", { "data-label": columns[i] }, v))))),
  );
}
