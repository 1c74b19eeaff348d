// The access token: taken once from the page's own address, kept in local
// storage, and otherwise only ever written into the Authorization header.

const TOKEN_KEY = "qel-web-access-token";

export function storedToken() {
  try {
    return localStorage.getItem(TOKEN_KEY) || "";
  } catch {
    return "";
  }
}

export function storeToken(token) {
  try {
    localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Storage refused (private mode, quota): the token lasts for this page only.
  }
  memoryToken = token;
}

export function forgetToken() {
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // nothing stored
  }
  memoryToken = "";
}

let memoryToken = "";

export function currentToken() {
  return storedToken() || memoryToken;
}

// Moves "?token=" from the address into storage and cleans the address, so
// that the token is in no history entry, bookmark or referrer afterwards.
export function takeTokenFromAddress() {
  const url = new URL(window.location.href);
  if (!url.searchParams.has("token")) return;
  const token = url.searchParams.get("token");
  if (token) storeToken(token);
  url.searchParams.delete("token");
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}
