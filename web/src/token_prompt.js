// The form that asks for the access token (no token stored, or a 401).

import { el, uid } from "./dom.js";

export function tokenPrompt({ message, onSubmit }) {
  const inputId = uid("token");
  const messageId = uid("token-msg");
  const input = el("input", {
    id: inputId,
    name: "token",
    type: "password",
    autocomplete: "off",
    required: true,
    "aria-describedby": messageId,
  });
  const form = el(
    "form",
    {
      class: "card token-prompt",
      "aria-labelledby": `${inputId}-title`,
      onsubmit: (event) => {
        event.preventDefault();
        const token = input.value.trim();
        if (!token) {
          input.focus();
          return;
        }
        onSubmit(token);
      },
    },
    el("h2", { id: `${inputId}-title` }, "需要访问令牌"),
    el("p", { id: messageId, class: "prompt-message", role: "alert" }, message),
    // A token the user set shows as *** in the access URL, so the URL alone
    // does not answer for it.
    el(
      "p",
      { class: "muted" },
      "自动生成的令牌见控制台启动日志中访问地址的 token= 之后；自行设置的令牌（--token、QEL_WEB_TOKEN 或设置文件）在那里显示为 ***，请输入所设的值。",
    ),
    el("label", { for: inputId }, "访问令牌"),
    input,
    el("div", { class: "actions" }, el("button", { type: "submit" }, "确定")),
  );
  return { node: form, input, setMessage: (text) => { document.getElementById(messageId).textContent = text; } };
}
