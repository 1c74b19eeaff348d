// Light or dark theme, kept under "qel-theme". The page's head script applies
// the stored choice before the first paint; this module only changes it.

const THEME_KEY = "qel-theme";

export function currentTheme() {
  return document.documentElement.classList.contains("dark") ? "dark" : "light";
}

export function setTheme(theme) {
  document.documentElement.classList.toggle("dark", theme === "dark");
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // not kept across reloads, still applied now
  }
  document.dispatchEvent(new CustomEvent("qel-theme-change", { detail: theme }));
}

export function toggleTheme() {
  setTheme(currentTheme() === "dark" ? "light" : "dark");
}
