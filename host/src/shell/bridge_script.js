// The page bridge, injected by the host into the top frame of its own origin
// before the page's scripts run: window.__KIV_HOST__ = {invoke, listen, openUrl}.
// Byte arrays (ArrayBuffer, typed arrays) among the arguments cross as base64
// chunks; everything else as JSON. Rejections are plain strings.
(() => {
  if (window.top !== window || window.__KIV_HOST__) return;
  const handlers = window.webkit.messageHandlers;
  const CHUNK = 6 * 1024 * 1024;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const asU8 = (v) => (v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
  const base64Chunks = (u8) => {
    const parts = [];
    for (let i = 0; i < u8.length; i += CHUNK) parts.push(u8.subarray(i, i + CHUNK).toBase64());
    return parts;
  };
  const text = (e) => (typeof e === "string" ? e : e && e.message ? String(e.message) : String(e));
  const settle = (reply) => (reply && reply.ok ? reply.value : Promise.reject(reply ? reply.error : "no reply"));

  // The page's Blobs by their object URL, while the URL is valid. The web
  // engine keeps a Blob in its network process, which learns of a new one by
  // a message from the page's process; the host's download of its address
  // goes there another way and may arrive first (a large Blob made just
  // before the call was then unknown to it). Reading one byte of the Blob
  // goes the page's way, after that message: once it is read, the Blob is
  // there, and only then is save_audio_url sent.
  const blobs = new Map();
  const createObjectURL = URL.createObjectURL;
  const revokeObjectURL = URL.revokeObjectURL;
  URL.createObjectURL = function (object) {
    const url = createObjectURL.call(URL, object);
    if (object instanceof Blob) blobs.set(url, object);
    return url;
  };
  URL.revokeObjectURL = function (url) {
    blobs.delete(String(url));
    return revokeObjectURL.call(URL, url);
  };
  const invoke = (cmd, args) => {
    const blob = cmd === "save_audio_url" && args ? blobs.get(String(args.url)) : undefined;
    if (!blob) return post(cmd, args);
    return blob
      .slice(0, 1)
      .arrayBuffer()
      .then(
        () => post(cmd, args),
        (error) => Promise.reject(text(error)),
      );
  };

  const post = (cmd, args) => {
    const message = { cmd: String(cmd), args: "{}", bytes: {}, raw: false };
    try {
      if (isBytes(args)) {
        message.raw = true;
      } else if (args !== undefined && args !== null) {
        let plain = args;
        if (typeof args === "object" && !Array.isArray(args)) {
          plain = {};
          for (const [key, value] of Object.entries(args)) {
            if (isBytes(value)) message.bytes[key] = base64Chunks(asU8(value));
            else plain[key] = value;
          }
        }
        message.args = JSON.stringify(plain) ?? "{}";
      }
    } catch (error) {
      return Promise.reject(text(error));
    }
    return handlers.kivInvoke.postMessage(message).then(settle, (error) => Promise.reject(text(error)));
  };

  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    const id = nextId++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  };
  // The host delivers its events here, in the order it emitted them.
  Object.defineProperty(window, "__KIV_HOST_EVENT__", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const [id, handler] of [...set]) {
        try {
          handler({ event, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  const openUrl = (url) =>
    handlers.kivOpen.postMessage(String(url)).then(settle, (error) => Promise.reject(text(error)));

  Object.defineProperty(window, "__KIV_HOST__", { value: Object.freeze({ invoke, listen, openUrl }) });

  // Links that ask for a new window (target _blank, or Ctrl/Shift held) open
  // in the user's default application when their scheme allows it.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof Node && node.nodeName.toUpperCase() === "A");
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    openUrl(url.href).catch(() => {});
  });
})();
