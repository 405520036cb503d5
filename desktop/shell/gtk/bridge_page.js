// window.quillet for the app page, in the page's own world, top frame only.
// It holds no native handle: each call goes as a same-document event to the
// bridge's isolated world (bridge_world.js), which alone can post to the
// native side, and its answer comes back the same way.
(() => {
  "use strict";
  if (window.top !== window || location.protocol !== "@SCHEME@:" || "quillet" in window) return;
  const CONFIG = @CONFIG@;
  const FILE_PREFIX = @FILE_PREFIX@;
  const REQUEST = "@REQUEST_EVENT@";
  const REPLY = "@REPLY_EVENT@";

  const dispatch = document.dispatchEvent.bind(document);
  const pending = new Map();
  let nextId = 1;

  document.addEventListener(REPLY, (event) => {
    if (typeof event.detail !== "string") return;
    const { id, envelope } = JSON.parse(event.detail);
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (envelope && envelope.ok) waiting.resolve(envelope.value);
    else waiting.reject(new Error(envelope ? String(envelope.error) : "no answer"));
  });

  // Resolves to the call's value; rejects with an Error whose message is
  // the command's own error text.
  const call = (kind, name, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      dispatch(new CustomEvent(REQUEST, { detail: JSON.stringify({ id, kind, name, args: args ?? {} }) }));
    });

  const optionsOf = (options) => (options && typeof options === "object" ? options : {});
  const box = (message, options) => ({
    title: String(optionsOf(options).title ?? ""),
    message: String(message ?? ""),
    kind: optionsOf(options).kind,
  });

  const quillet = Object.freeze({
    invoke: (cmd, args) => call("command", String(cmd), args),
    convertFileSrc: (path) =>
      FILE_PREFIX +
      String(path)
        .split("/")
        .filter((segment) => segment !== "")
        .map(encodeURIComponent)
        .join("/"),
    dialog: Object.freeze({
      openFolder: (options) => call("shell", "dialog.pick_folder", { title: optionsOf(options).title }),
      ask: (message, options) => call("shell", "dialog.ask", box(message, options)),
      message: (message, options) => call("shell", "dialog.message", box(message, options)).then(() => undefined),
    }),
    clipboard: Object.freeze({
      writeText: (text) => call("shell", "clipboard.write_text", { text: String(text ?? "") }).then(() => undefined),
    }),
    notification: Object.freeze({
      isPermissionGranted: () => call("shell", "notification.permission").then((answer) => answer === "granted"),
      requestPermission: () => call("shell", "notification.request_permission"),
      send: (options) => {
        const { title, body } = optionsOf(options);
        call("shell", "notification.send", { title: String(title ?? ""), body: String(body ?? "") }).catch(() => {});
      },
    }),
    config: Object.freeze({ ...CONFIG }),
  });
  Object.defineProperty(window, "quillet", { value: quillet, enumerable: true });
})();
