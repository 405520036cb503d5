// The bridge's side in its isolated script world, top frame of the app page
// only: the one place that sees the native message handler. The page's
// world and every frame have no handler at all.
(() => {
  "use strict";
  if (window.top !== window || location.protocol !== "@SCHEME@:") return;
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const REQUEST = "@REQUEST_EVENT@";
  const REPLY = "@REPLY_EVENT@";

  const reply = (id, envelope) =>
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify({ id, envelope }) }));

  document.addEventListener(REQUEST, (event) => {
    if (typeof event.detail !== "string") return;
    let id;
    try {
      id = JSON.parse(event.detail).id;
    } catch {
      return;
    }
    // The native side answers every call with a JSON envelope text.
    handler.postMessage(event.detail).then(
      (answer) => {
        let envelope;
        try {
          envelope = JSON.parse(String(answer));
        } catch {
          envelope = { ok: false, error: "unreadable answer from the native side" };
        }
        reply(id, envelope);
      },
      (error) => reply(id, { ok: false, error: String(error && error.message ? error.message : error) }),
    );
  });
})();
